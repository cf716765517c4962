# SPDX-License-Identifier: MIT
# The module's logic: the sources of keyed_event/, which reach the operating
# system only through kernel_services/kernel_services.h, and tesmo_add_logic,
# the one function that builds them over a backend: for the module, the host
# test build, the schedule explorer and the queue-walk benchmark alike, with
# the project's warnings as errors. TESMO_LOGIC_DIR may point at an edited
# copy of keyed_event/, to see whether the explorer catches the edit.
get_filename_component(TESMO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(TESMO_LOGIC_DIR ${TESMO_ROOT}/keyed_event CACHE PATH "The logic's sources: keyed_event/, or an edited copy of it")
set(TESMO_LOGIC_SOURCES
    ${TESMO_LOGIC_DIR}/calls_in_progress.cpp
    ${TESMO_LOGIC_DIR}/dll_main.cpp
    ${TESMO_LOGIC_DIR}/native_functions.cpp
    ${TESMO_LOGIC_DIR}/rendezvous.cpp
    ${TESMO_LOGIC_DIR}/timeout.cpp)

# The public header, alone in the one include folder a client sees.
set(TESMO_PUBLIC_INCLUDE_DIR ${TESMO_ROOT}/include)
set(TESMO_KERNEL_SERVICES_DIR ${TESMO_ROOT}/kernel_services)
# What the logic's sources include, less the backend's own folder (which
# supplies kernel_backend.h): the public header, the logic's internal headers
# and the kernel services interface. No client sees these.
set(TESMO_LOGIC_INCLUDE_DIRS ${TESMO_PUBLIC_INCLUDE_DIR} ${TESMO_LOGIC_DIR} ${TESMO_KERNEL_SERVICES_DIR})

# Warnings are errors for the project's own code, in every tree.
set(TESMO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

# tesmo_add_logic(NAME TYPE STATIC|SHARED|OBJECT BACKEND_DIR dir [SOURCES src...]
#                 [DEFINES def...] [OPTIONS opt...] [SHOW SERVICES|LOGIC])
#   A library NAME of the logic's sources over the backend in dir, which
#   supplies kernel_backend.h, with SOURCES beside them (the backend's own,
#   and whatever else the library holds). The checks of
#   keyed_event/debug_checks.h are on unless DEFINES says NDEBUG. What links
#   it sees the public header; with SHOW SERVICES the kernel services and the
#   backend's folder too; with SHOW LOGIC the logic's internal headers as well.
function(tesmo_add_logic name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TYPE;BACKEND_DIR;SHOW" "SOURCES;DEFINES;OPTIONS")
  if(NOT ARG_TYPE OR NOT ARG_BACKEND_DIR)
    message(FATAL_ERROR "tesmo_add_logic(${name}): TYPE and BACKEND_DIR are required")
  endif()
  add_library(${name} ${ARG_TYPE} ${TESMO_LOGIC_SOURCES} ${ARG_SOURCES})
  set(services ${TESMO_KERNEL_SERVICES_DIR} ${ARG_BACKEND_DIR})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${TESMO_PUBLIC_INCLUDE_DIR}>)
  if(ARG_SHOW STREQUAL "LOGIC")
    target_include_directories(${name} PUBLIC ${TESMO_LOGIC_DIR} ${services})
  elseif(ARG_SHOW STREQUAL "SERVICES")
    target_include_directories(${name} PUBLIC ${services} PRIVATE ${TESMO_LOGIC_DIR})
  elseif(NOT ARG_SHOW)
    target_include_directories(${name} PRIVATE ${TESMO_LOGIC_DIR} ${services})
  else()
    message(FATAL_ERROR "tesmo_add_logic(${name}): SHOW is SERVICES or LOGIC, not \"${ARG_SHOW}\"")
  endif()
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_compile_options(${name} PRIVATE ${TESMO_WARNINGS} ${ARG_OPTIONS})
endfunction()
