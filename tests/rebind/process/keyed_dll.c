// SPDX-License-Identifier: MIT
// A DLL of the process fixtures: exports KeyedRelease, which imports
// NtReleaseKeyedEvent and NtClose from ntdll.dll (or, with PLAIN_DLL, exports
// PlainValue and imports none of the four). No C runtime; never run.
typedef void* HANDLE;
typedef long NTSTATUS;

#ifdef PLAIN_DLL
__declspec(dllexport) int PlainValue(void)
{
    return 1;
}
#else
NTSTATUS __stdcall NtReleaseKeyedEvent(HANDLE, void*, unsigned char, void*);
NTSTATUS __stdcall NtClose(HANDLE);

__declspec(dllexport) int KeyedRelease(void)
{
    NtClose(0);
    return (int)NtReleaseKeyedEvent(0, 0, 0, 0);
}
#endif

int __stdcall ProcessDllEntry(HANDLE instance, unsigned long reason, void* reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1;
}
