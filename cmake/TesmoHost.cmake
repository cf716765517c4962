# SPDX-License-Identifier: MIT
# The host build: the module's logic compiled natively over a kernel services
# backend of the project's own, with the tests that need no Windows, under the
# sanitizers and with kernel faults on demand. It is for testing only; nothing
# it builds ships.
#
# tesmo_add_host_module(NAME [TEST_SUPPORT src...] [DEFINES def...])
#   A static library NAME of the logic over the POSIX backend (tesmo_add_logic,
#   cmake/TesmoLogic.cmake). What links it sees the public header, the kernel
#   services and the backend's controls. The checks of
#   keyed_event/debug_checks.h are on unless DEFINES says NDEBUG.
#   TEST_SUPPORT implements tests/support/test_support.h over this backend
#   for the programs of tesmo_add_host_test; a module without it (the
#   benchmark's) serves no test.
#
# tesmo_add_host_test(NAME [MODULE module] SOURCES src...)
#   A GoogleTest program of SOURCES linked to module and its test support (or,
#   without MODULE, to neither), registered with CTest and run with the
#   sanitizers' options.
#
# The sanitizers are chosen with TESMO_HOST_SANITIZE (see CMakePresets.json).
find_package(Threads REQUIRED)

# The POSIX backend, chosen here for every module of the host build (the
# tests' and the benchmark's): its directory and its sources, named once.
set(TESMO_POSIX_BACKEND_DIR ${CMAKE_SOURCE_DIR}/kernel_services/posix)
set(TESMO_POSIX_BACKEND_SOURCES
    ${TESMO_POSIX_BACKEND_DIR}/kernel_services.cpp
    ${TESMO_POSIX_BACKEND_DIR}/threads.cpp
    ${TESMO_POSIX_BACKEND_DIR}/controls.cpp
    ${TESMO_POSIX_BACKEND_DIR}/module_loader.cpp)

set(TESMO_HOST_SANITIZE "" CACHE STRING "Sanitizers of the host build: address,undefined, thread, or empty for none")
set_property(CACHE TESMO_HOST_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

# Every report stops the program, so a report fails its test.
if(TESMO_HOST_SANITIZE STREQUAL "address,undefined")
  set(TESMO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(TESMO_HOST_TEST_ENVIRONMENT
      "ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(TESMO_HOST_SANITIZE STREQUAL "thread")
  set(TESMO_SANITIZER_FLAGS -fsanitize=thread)
  set(TESMO_HOST_TEST_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1")
elseif(TESMO_HOST_SANITIZE STREQUAL "")
  set(TESMO_SANITIZER_FLAGS)
  set(TESMO_HOST_TEST_ENVIRONMENT)
else()
  message(FATAL_ERROR "TESMO_HOST_SANITIZE is \"address,undefined\", \"thread\" or empty, not \"${TESMO_HOST_SANITIZE}\"")
endif()

# Everything in the program is instrumented, GoogleTest included: the thread
# sanitizer must see every synchronisation.
add_compile_options(${TESMO_SANITIZER_FLAGS} -g -O2)
add_link_options(${TESMO_SANITIZER_FLAGS})

include(${CMAKE_CURRENT_LIST_DIR}/TesmoGoogleTest.cmake)

function(tesmo_add_host_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "TEST_SUPPORT;DEFINES")
  tesmo_add_logic(${name} TYPE STATIC BACKEND_DIR ${TESMO_POSIX_BACKEND_DIR} SOURCES ${TESMO_POSIX_BACKEND_SOURCES}
                  DEFINES ${ARG_DEFINES} SHOW SERVICES)
  target_link_libraries(${name} PUBLIC Threads::Threads)

  if(ARG_TEST_SUPPORT)
    add_library(${name}_test_support STATIC ${ARG_TEST_SUPPORT})
    target_include_directories(${name}_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
    target_compile_options(${name}_test_support PRIVATE ${TESMO_WARNINGS})
    # kernel_faults.h holds the fault tests' fixture.
    target_link_libraries(${name}_test_support PUBLIC ${name} PRIVATE tesmo_gtest)
  endif()
endfunction()

function(tesmo_add_host_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "MODULE" "SOURCES")
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TESMO_WARNINGS})
  # The support library holds the module's load at start-up: link it whole.
  target_link_libraries(${name} PRIVATE tesmo_gtest)
  if(ARG_MODULE)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARG_MODULE}_test_support>" ${ARG_MODULE})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${TESMO_HOST_TEST_ENVIRONMENT}")
endfunction()
