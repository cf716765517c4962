// tesmo.h compiles as C++ after the platform's own headers, and its types
// are theirs.
#include <windows.h>
#include <winternl.h>

#include <type_traits>

#include "tesmo.h"

// Compares each declared function's exact pointer type with a spelled-out signature at compile
// time; decltype leaves its operand unevaluated, so no definition of these functions is needed
// here.
static_assert(std::is_same<decltype(&NtWaitForKeyedEvent), NTSTATUS(NTAPI*)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER)>::value,
              "wait");
static_assert(std::is_same<decltype(&NtReleaseKeyedEvent), NTSTATUS(NTAPI*)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER)>::value,
              "release");
static_assert(std::is_same<decltype(&NtCreateKeyedEvent),
                           NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG)>::value,
              "create");
static_assert(std::is_same<decltype(&NtOpenKeyedEvent), NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES)>::value,
              "open");
// The checks above name LARGE_INTEGER on both sides, so they would hold whatever its layout; this
// one pins its size to 64 bits.
static_assert(sizeof(LARGE_INTEGER) == 8, "the platform's LARGE_INTEGER");
