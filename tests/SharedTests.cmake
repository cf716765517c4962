# SPDX-License-Identifier: MIT
# The test programs both builds make, with the tests that need nothing of
# Windows beyond tests/support/test_support.h and kernel_faults.h: the Windows
# build runs them against tesmo.dll under Wine, the host build over the POSIX
# backend under the sanitizers. A program or a file added here runs in both;
# each build keeps the tests of its own in programs of its own.
#
# Each build defines, before it includes this file,
#   tesmo_add_shared_test(NAME [LOGIC_ONLY] SOURCES src...)
# which makes NAME, a GoogleTest program of SOURCES, and registers it with
# CTest: against the build's module and its test support, or with LOGIC_ONLY
# against none, compiled with the logic's headers and the build's kernel
# backend, for a test that builds the logic's sources it needs itself.

tesmo_add_shared_test(behaviour_tests SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rendezvous_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timeout_behaviour_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/alert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nested_call_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_end_test.cpp)

# A kernel that fails on demand: under Wine by import-table patching of
# tesmo.dll, on the host by the POSIX backend's controls.
tesmo_add_shared_test(kernel_fault_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_fault_test.cpp)

# A stress run with a pairing ledger (TESMO_STRESS_SECONDS sets its length).
tesmo_add_shared_test(stress_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/stress_test.cpp)

# The timeout conversion on the logic's own source, the test standing in for
# the clock.
tesmo_add_shared_test(timeout_conversion_tests LOGIC_ONLY SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/timeout_conversion_test.cpp ${TESMO_LOGIC_DIR}/timeout.cpp)
