/* SPDX-License-Identifier: MIT */
/* tesmo.h compiles alone as C, and declares what clients call. */
#include "tesmo.h"

typedef NTSTATUS(NTAPI *CreateFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG);
typedef NTSTATUS(NTAPI *OpenFunction)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(NTAPI *RendezvousFunction)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);

CreateFunction HeaderCheckCreateC = NtCreateKeyedEvent;
OpenFunction HeaderCheckOpenC = NtOpenKeyedEvent;
RendezvousFunction HeaderCheckWaitC = NtWaitForKeyedEvent;
RendezvousFunction HeaderCheckReleaseC = NtReleaseKeyedEvent;

/* The access rights, with no other header: their values are the native ones. */
_Static_assert(KEYEDEVENT_WAIT == 0x0001 && KEYEDEVENT_WAKE == 0x0002, "the two rights");
_Static_assert(KEYEDEVENT_ALL_ACCESS == 0x000F0003, "all access");
ACCESS_MASK HeaderCheckAllAccessC = KEYEDEVENT_ALL_ACCESS;

/* And beside the platform's own headers, included after it. */
#include <windows.h>
#include <winternl.h>

_Static_assert(KEYEDEVENT_ALL_ACCESS == (STANDARD_RIGHTS_REQUIRED | KEYEDEVENT_WAIT | KEYEDEVENT_WAKE),
               "all access, as the platform's standard rights make it");

NTSTATUS HeaderCheckWithPlatformTypesC(HANDLE handle, LARGE_INTEGER *timeout, OBJECT_ATTRIBUTES *attributes)
{
    HANDLE made;
    NTSTATUS status = NtCreateKeyedEvent(&made, KEYEDEVENT_ALL_ACCESS, attributes, 0);
    return status != 0 ? status : NtWaitForKeyedEvent(handle, &made, TRUE, timeout);
}
