// SPDX-License-Identifier: MIT
// The module's exported boundary.
#define TESMO_API
#include "tesmo.h"

#include "kernel_services.h"
#include "nt_status.h"
#include "rendezvous.h"

// Creating and opening do the same thing: each hands out a new, unnamed auto-reset event as the
// handle. Wait and release ignore that handle and meet on the key alone, so calls with equal keys
// pair up even through different handles.
static NTSTATUS MakeKeyedEventHandle(PHANDLE handle)
{
    HANDLE event = CreateAutoResetEvent();
    if (event == nullptr) {
        // *handle is left unwritten on this path.
        return STATUS_UNSUCCESSFUL;
    }
    *handle = event;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtCreateKeyedEvent(PHANDLE handle, ACCESS_MASK /*access*/, POBJECT_ATTRIBUTES /*attributes*/,
                                  ULONG /*flags*/)
{
    return MakeKeyedEventHandle(handle);
}

NTSTATUS NTAPI NtOpenKeyedEvent(PHANDLE handle, ACCESS_MASK /*access*/, POBJECT_ATTRIBUTES /*attributes*/)
{
    return MakeKeyedEventHandle(handle);
}

NTSTATUS NTAPI NtWaitForKeyedEvent(HANDLE /*handle*/, PVOID key, BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    // Only the flag's low byte arrives here: 0x80 is alertable, 0x100 from a wider argument is
    // not.
    return RendezvousOnKey(CallKind::Wait, reinterpret_cast<uintptr_t>(key), alertable, timeout);
}

NTSTATUS NTAPI NtReleaseKeyedEvent(HANDLE /*handle*/, PVOID key, BOOLEAN alertable, PLARGE_INTEGER timeout)
{
    return RendezvousOnKey(CallKind::Release, reinterpret_cast<uintptr_t>(key), alertable, timeout);
}
