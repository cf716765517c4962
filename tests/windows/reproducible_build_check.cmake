# SPDX-License-Identifier: MIT
# cmake -P reproducible_build_check.cmake -DSOURCE_DIR=... -DWORK_DIR=...
#   -DGENERATOR=... -DMAKE_PROGRAM=...
# Configures the project as the release preset does (what `make install`
# builds: no tests) in two fresh trees at different paths and depths, builds
# the zip there (the module, its import libraries and tesmo-rebind.exe,
# nothing else), and checks that what ships is the same bytes in both, and
# that the zip carries the licence, the notes and the tool.
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require_variables(reproducible_build_check.cmake SOURCE_DIR WORK_DIR GENERATOR)

set(trees ${WORK_DIR}/one ${WORK_DIR}/another/tree/deeper)
file(REMOVE_RECURSE ${WORK_DIR})
foreach(tree ${trees})
  # A preset is read from the source folder, and -B moves its tree.
  execute_process(COMMAND ${CMAKE_COMMAND} --preset release -B ${tree} -G ${GENERATOR} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result COMMAND_ECHO STDOUT)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "configuring ${tree} failed: ${result}")
  endif()
  run(${CMAKE_COMMAND} --build ${tree} --target dist)
endforeach()

list(GET trees 0 first)
list(GET trees 1 second)
set(differ)
foreach(file bin/tesmo.dll bin/libtesmo.dll.a bin/tesmo.lib bin/tesmo-rebind.exe)
  if(NOT EXISTS ${first}/${file})
    message(FATAL_ERROR "not built: ${first}/${file}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${first}/${file} ${second}/${file} RESULT_VARIABLE same)
  if(same EQUAL 0)
    message(STATUS "the same bytes from both trees: ${file}")
  else()
    list(APPEND differ ${file})
  endif()
endforeach()
if(differ)
  message(FATAL_ERROR "differ between ${first} and ${second}: ${differ}")
endif()

# Nothing but what ships was built: no test or example program.
file(GLOB programs ${first}/bin/*.exe ${first}/checked/*)
list(REMOVE_ITEM programs ${first}/bin/tesmo-rebind.exe)
if(programs)
  message(FATAL_ERROR "built beside the module: ${programs}")
endif()

file(GLOB zip ${first}/tesmo-*-win32.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE members RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot read ${zip}")
endif()
foreach(member share/doc/tesmo/LICENSE share/doc/tesmo/README.md share/doc/tesmo/CHANGELOG.md bin/tesmo-rebind.exe)
  if(NOT members MATCHES "/${member}\n")
    message(FATAL_ERROR "${zip} does not carry ${member}:\n${members}")
  endif()
endforeach()
message(STATUS "${zip} carries LICENSE, README.md, CHANGELOG.md and tesmo-rebind.exe")
