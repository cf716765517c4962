# SPDX-License-Identifier: MIT
# The module's logic: the sources of keyed_event/, which reach the operating
# system only through kernel_services/kernel_services.h. Every build of the
# module compiles exactly these, over the backend it picks, with the project's
# warnings as errors. Included by the main build and by the native projects
# beside it (the schedule explorer, the queue-walk benchmark), so it locates
# the sources from its own place. A build may point TESMO_LOGIC_DIR at an
# edited copy of keyed_event/ before including it.
get_filename_component(TESMO_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
if(NOT DEFINED TESMO_LOGIC_DIR)
  set(TESMO_LOGIC_DIR ${TESMO_ROOT}/keyed_event)
endif()
set(TESMO_LOGIC_SOURCES
    ${TESMO_LOGIC_DIR}/calls_in_progress.cpp
    ${TESMO_LOGIC_DIR}/dll_main.cpp
    ${TESMO_LOGIC_DIR}/native_functions.cpp
    ${TESMO_LOGIC_DIR}/rendezvous.cpp
    ${TESMO_LOGIC_DIR}/timeout.cpp)

# The public header, alone in the one include folder a client sees.
set(TESMO_PUBLIC_INCLUDE_DIR ${TESMO_ROOT}/include)
# What the logic's sources include, less the backend's own folder (which
# supplies kernel_backend.h): the public header, the logic's internal headers
# and the kernel services interface. For the module and the native builds of
# its logic; no client sees these.
set(TESMO_LOGIC_INCLUDE_DIRS ${TESMO_PUBLIC_INCLUDE_DIR} ${TESMO_LOGIC_DIR} ${TESMO_ROOT}/kernel_services)

# Warnings are errors for the project's own code.
set(TESMO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
