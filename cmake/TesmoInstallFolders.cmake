# SPDX-License-Identifier: MIT
# cmake -DTREE=<build tree> [-DPREFIX=DIR] -P TesmoInstallFolders.cmake
# cmake --install of TREE into PREFIX (default: the tree's
# CMAKE_INSTALL_PREFIX), noting first in TREE/install_folders.txt each
# folder the install is to make: it installs into a stage beside the tree
# (DESTDIR) and lists the stage's folders that are missing from the real
# prefix, and those an earlier install noted. TesmoUninstall.cmake, given
# that list, removes those folders once empty, and none that was there
# before (/usr/local/bin, say).
cmake_policy(VERSION 3.25)
if(NOT DEFINED TREE OR NOT EXISTS "${TREE}/CMakeCache.txt")
  message(FATAL_ERROR "no build tree at '${TREE}'")
endif()
get_filename_component(TREE "${TREE}" ABSOLUTE)
if(NOT DEFINED PREFIX OR PREFIX STREQUAL "")
  file(STRINGS "${TREE}/CMakeCache.txt" cached REGEX "^CMAKE_INSTALL_PREFIX:PATH=")
  string(REGEX REPLACE "^CMAKE_INSTALL_PREFIX:PATH=" "" PREFIX "${cached}")
endif()
get_filename_component(PREFIX "${PREFIX}" ABSOLUTE)

set(stage "${TREE}/install-stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${TREE} --prefix ${PREFIX}
                RESULT_VARIABLE staged OUTPUT_QUIET)
if(NOT staged EQUAL 0)
  message(FATAL_ERROR "cmake --install ${TREE} into a stage failed: ${staged}")
endif()
# An install over an earlier one finds the folders that one made: they stay
# noted.
set(earlier)
if(EXISTS "${TREE}/install_folders.txt")
  file(STRINGS "${TREE}/install_folders.txt" earlier)
endif()
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${stage}/*")
string(LENGTH "${stage}" length)
set(made)
foreach(entry ${entries})
  if(IS_DIRECTORY "${entry}")
    string(SUBSTRING "${entry}" ${length} -1 folder)
    if(NOT IS_DIRECTORY "${folder}" OR folder IN_LIST earlier)
      list(APPEND made "${folder}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE "${stage}")
list(JOIN made "\n" made)
file(WRITE "${TREE}/install_folders.txt" "${made}\n")

execute_process(COMMAND ${CMAKE_COMMAND} --install ${TREE} --prefix ${PREFIX} RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install ${TREE} --prefix ${PREFIX} failed: ${installed}")
endif()
