# SPDX-License-Identifier: MIT
# cmake -DMANIFEST=<build tree>/install_manifest.txt [-DFOLDERS=FILE] -P TesmoUninstall.cmake
# Removes what the last `cmake --install` of that build tree installed: the
# files the manifest lists, then each folder between them and the install
# prefix that they leave empty, the prefix itself included. Files that were
# not installed by it, and the folders that hold them, stay. Given FOLDERS
# (install_folders.txt, written by TesmoInstallFolders.cmake), the folders
# removed once empty are those it lists alone: those the install made.
cmake_policy(VERSION 3.25)
if(NOT DEFINED MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no ${MANIFEST} (written by make install or make install-rebind)")
endif()
file(STRINGS "${MANIFEST}" installed)

set(folders)
if(DEFINED FOLDERS)
  if(EXISTS "${FOLDERS}")
    file(STRINGS "${FOLDERS}" folders)
  endif()
else()
  # The prefix: where bin/tesmo.dll went.
  set(prefix)
  foreach(file ${installed})
    if(file MATCHES "^(.*)/bin/tesmo\\.dll$")
      set(prefix "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT prefix)
    message(FATAL_ERROR "${MANIFEST} lists no bin/tesmo.dll")
  endif()
  foreach(file ${installed})
    get_filename_component(folder "${file}" DIRECTORY)
    string(FIND "${folder}/" "${prefix}/" at)
    while(at EQUAL 0)
      list(APPEND folders "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
      string(FIND "${folder}/" "${prefix}/" at)
    endwhile()
  endforeach()
endif()

foreach(file ${installed})
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
endforeach()

# Deepest first, so that a folder is judged after those inside it.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder ${folders})
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    message(STATUS "Removing ${folder}/")
    file(REMOVE_RECURSE "${folder}")
  endif()
endforeach()
