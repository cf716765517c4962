# SPDX-License-Identifier: MIT
# cmake -P package_refusal_check.cmake: the installed CMake package refuses a
# configuration it does not suit with a message of its own, which says what
# the package is for and what the configuration was: the build machine's own
# (not Windows), and a 64-bit Windows one.
#
# SOURCE_DIR (this folder), BINARY_DIR, PREFIX (the installed tree),
# GENERATOR, MAKE_PROGRAM, CLANG.
include(${CMAKE_CURRENT_LIST_DIR}/../script_helpers.cmake)
require_variables(package_refusal_check.cmake SOURCE_DIR BINARY_DIR PREFIX GENERATOR CLANG)

set(for_what "tesmo [0-9.]+ is tesmo.dll, a module for 32-bit x86 Windows programs, but this configuration builds for")

# refused(NAME EXPECTED_REGEX ARGS...): configuring the refusal project with
# ARGS fails, and says for_what followed by EXPECTED_REGEX.
function(refused name expected)
  set(dir ${BINARY_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/refusal -B ${dir} -G ${GENERATOR}
                          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -Dtesmo_DIR=${PREFIX}/lib/cmake/tesmo ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message(STATUS "${name}:\n${output}")
  # CMake folds the message's lines.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  if(result EQUAL 0)
    message(FATAL_ERROR "${name}: the package accepted the configuration")
  endif()
  if(NOT output MATCHES "${for_what} ${expected}")
    message(FATAL_ERROR "${name}: refused without the package's own message")
  endif()
endfunction()

# (A script knows the host's system, not its processor.)
refused(host "${CMAKE_HOST_SYSTEM_NAME} \\([^,]+, [0-9]+-byte pointers\\)")
refused(windows-x86_64 "Windows \\(x86_64, 8-byte pointers\\)"
        -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/refusal/toolchain-windows-x86_64.cmake -DCLANG=${CLANG})
