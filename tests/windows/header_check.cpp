// SPDX-License-Identifier: MIT
// tesmo.h compiles as C++ before (TESMO_HEADER_FIRST) or after the
// platform's own headers, and its types are theirs.
#ifdef TESMO_HEADER_FIRST
#include "tesmo.h"
#endif

#include <windows.h>
#include <winternl.h>

#include <type_traits>

#include "tesmo.h"

// Checks at compile time that the four declarations and the access mask agree with the platform's
// types, so a mismatch stops the build. Comparing whole function pointer types covers the return
// type and each parameter.
static_assert(
    std::is_same<decltype(&NtWaitForKeyedEvent), NTSTATUS(NTAPI*)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER)>::value,
    "wait");
static_assert(
    std::is_same<decltype(&NtReleaseKeyedEvent), NTSTATUS(NTAPI*)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER)>::value,
    "release");
static_assert(std::is_same<decltype(&NtCreateKeyedEvent),
                           NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG)>::value,
              "create");
static_assert(
    std::is_same<decltype(&NtOpenKeyedEvent), NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES)>::value,
    "open");
// sizeof needs a complete type, so this also fails if the union is only forward-declared.
static_assert(sizeof(LARGE_INTEGER) == 8, "the platform's LARGE_INTEGER");
static_assert(KEYEDEVENT_ALL_ACCESS == (STANDARD_RIGHTS_REQUIRED | KEYEDEVENT_WAIT | KEYEDEVENT_WAKE),
              "all access, as the platform's standard rights make it");
// Braces reject a narrowing conversion, so a constant that did not fit ACCESS_MASK would fail to
// compile here.
static_assert(std::is_same<decltype(ACCESS_MASK{KEYEDEVENT_ALL_ACCESS}), ACCESS_MASK>::value,
              "an access mask without narrowing");
