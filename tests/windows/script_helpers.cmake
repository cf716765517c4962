# SPDX-License-Identifier: MIT
# What the tests' `cmake -P` scripts share.

# require_variables(SCRIPT NAME...): stops unless each NAME was given (-D).
function(require_variables script)
  foreach(name ${ARGN})
    if(NOT DEFINED ${name})
      message(FATAL_ERROR "${script}: ${name} is not set")
    endif()
  endforeach()
endfunction()

# run(COMMAND...): runs the command, echoed with its output into the test's
# log, and stops the script if it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result COMMAND_ECHO STDOUT)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()
