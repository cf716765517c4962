# SPDX-License-Identifier: MIT
# The tests that need nothing of Windows beyond tests/support/test_support.h.
# Both builds run them: the Windows build against tesmo.dll under Wine, the
# host build over the POSIX backend under the sanitizers. A file added here
# runs in both.
set(TESMO_SHARED_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rendezvous_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/timeout_behaviour_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/alert_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nested_call_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_end_test.cpp)

# The tests of a kernel that fails on demand, written against
# tests/support/kernel_faults.h. Both builds run them in their fault test
# programs: the Windows build over import-table patching of tesmo.dll, the
# host build over the POSIX backend's controls.
set(TESMO_SHARED_FAULT_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/kernel_fault_test.cpp)
