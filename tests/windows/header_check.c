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

/* And beside the platform's own headers, included after it. */
#include <windows.h>
#include <winternl.h>

NTSTATUS HeaderCheckWithPlatformTypesC(HANDLE handle, LARGE_INTEGER *timeout, OBJECT_ATTRIBUTES *attributes)
{
    HANDLE made;
    NTSTATUS status = NtCreateKeyedEvent(&made, EVENT_ALL_ACCESS, attributes, 0);
    return status != 0 ? status : NtWaitForKeyedEvent(handle, &made, TRUE, timeout);
}
