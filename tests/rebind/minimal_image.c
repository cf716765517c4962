// SPDX-License-Identifier: MIT
// The smallest DLL that imports the four keyed-event functions and NtClose
// from ntdll.dll, with no C runtime and no platform header: a fixture a few
// KiB long, small enough to be cut at every length and flipped thousands of
// times. Never run. With MINIMAL_NO_IMPORTS it imports nothing (the base of
// a DLL that only forwards, see forwarder.def); with MINIMAL_DELAY_HELPER it
// carries a stand-in for the delay-load helper, for a link that delay-loads
// ntdll.dll (lld-link /delayload).
typedef void* HANDLE;
typedef long NTSTATUS;
typedef unsigned long ULONG;
typedef int BOOL;

NTSTATUS __stdcall NtCreateKeyedEvent(HANDLE*, ULONG, void*, ULONG);
NTSTATUS __stdcall NtOpenKeyedEvent(HANDLE*, ULONG, void*);
NTSTATUS __stdcall NtWaitForKeyedEvent(HANDLE, void*, unsigned char, void*);
NTSTATUS __stdcall NtReleaseKeyedEvent(HANDLE, void*, unsigned char, void*);
NTSTATUS __stdcall NtClose(HANDLE);

#ifdef MINIMAL_DELAY_HELPER
void* __stdcall __delayLoadHelper2(const void* descriptor, void** slot)
{
    (void)descriptor;
    return *slot;
}
#endif

BOOL __stdcall MinimalEntry(HANDLE instance, ULONG reason, void* reserved)
{
    (void)instance;
    (void)reserved;
#ifndef MINIMAL_NO_IMPORTS
    if (reason == 0xFFFF) {
        HANDLE handle;
        NtCreateKeyedEvent(&handle, 0, 0, 0);
        NtOpenKeyedEvent(&handle, 0, 0);
        NtWaitForKeyedEvent(handle, 0, 0, 0);
        NtReleaseKeyedEvent(handle, 0, 0, 0);
        NtClose(handle);
    }
#else
    (void)reason;
#endif
    return 1;
}
