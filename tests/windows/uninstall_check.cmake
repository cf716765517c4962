# SPDX-License-Identifier: MIT
# cmake -P uninstall_check.cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=...
# `make uninstall` (cmake/TesmoUninstall.cmake) takes away what an install
# put, and nothing else: into a folder of its own, which goes entirely; and
# into a folder that holds a file of someone else's, which stays with it.
include(${CMAKE_CURRENT_LIST_DIR}/script_helpers.cmake)
require_variables(uninstall_check.cmake BUILD_DIR WORK_DIR SOURCE_DIR)

file(REMOVE_RECURSE ${WORK_DIR})
set(alone ${WORK_DIR}/alone/tesmo)
set(shared ${WORK_DIR}/shared)
file(WRITE ${shared}/lib/someone-else.a "")

foreach(prefix ${alone} ${shared})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  run(${CMAKE_COMMAND} -DMANIFEST=${BUILD_DIR}/install_manifest.txt -P ${SOURCE_DIR}/cmake/TesmoUninstall.cmake)
endforeach()

if(EXISTS ${alone})
  file(GLOB_RECURSE left LIST_DIRECTORIES true ${alone}/*)
  message(FATAL_ERROR "left behind in ${alone}: ${left}")
endif()
if(NOT EXISTS ${WORK_DIR}/alone)
  message(FATAL_ERROR "removed the folder above the prefix")
endif()
file(GLOB_RECURSE left RELATIVE ${shared} LIST_DIRECTORIES true ${shared}/*)
if(NOT left STREQUAL "lib;lib/someone-else.a")
  message(FATAL_ERROR "in ${shared}, expected lib/someone-else.a alone, found: ${left}")
endif()
message(STATUS "uninstalled what was installed, and nothing else")
