# SPDX-License-Identifier: MIT
# The one version of the project: the TESMO_VERSION_* macros of the public
# header. Read before project(), which takes TESMO_VERSION; the version
# resource, the package files and the zip's name follow from it.
get_filename_component(TESMO_PUBLIC_HEADER ${CMAKE_CURRENT_LIST_DIR}/../include/tesmo.h ABSOLUTE)
set(TESMO_VERSION "")
foreach(part MAJOR MINOR PATCH)
  file(STRINGS ${TESMO_PUBLIC_HEADER} line REGEX "^#define TESMO_VERSION_${part} +[0-9]+$")
  if(NOT line MATCHES "([0-9]+)$")
    message(FATAL_ERROR "${TESMO_PUBLIC_HEADER} has no #define TESMO_VERSION_${part} <number>")
  endif()
  list(APPEND TESMO_VERSION ${CMAKE_MATCH_1})
endforeach()
list(JOIN TESMO_VERSION "." TESMO_VERSION)
unset(line)
