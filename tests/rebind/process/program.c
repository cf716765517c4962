// SPDX-License-Identifier: MIT
// The programs of the process fixtures, each linked against the import
// libraries of the DLLs it names; no C runtime; never run.
// - KEYED_APP: NtWaitForKeyedEvent and NtCreateKeyedEvent from ntdll.dll,
//   KeyedRelease from keyed.dll, PlainValue from plain.dll.
// - FORWARDED_APP: NtWaitForKeyedEvent and NtReleaseKeyedEvent from
//   keyedfwd.dll, which forwards them on.
// - SYSTEM_APP: functions of a later system than the stand-ins supply (by
//   name, through a forwarder, by ordinal) and a DLL that is nowhere.
// - DELAY_APP: DelayUserValue from delay_user.dll, which delay-loads lazy.dll.
typedef void* HANDLE;
typedef long NTSTATUS;

#if defined(KEYED_APP) || defined(FORWARDED_APP)
NTSTATUS __stdcall NtWaitForKeyedEvent(HANDLE, void*, unsigned char, void*);
NTSTATUS __stdcall NtReleaseKeyedEvent(HANDLE, void*, unsigned char, void*);
NTSTATUS __stdcall NtCreateKeyedEvent(HANDLE*, unsigned long, void*, unsigned long);
#endif
#ifdef KEYED_APP
__declspec(dllimport) int KeyedRelease(void);
__declspec(dllimport) int PlainValue(void);
#endif
#ifdef DELAY_APP
__declspec(dllimport) int DelayUserValue(void);
#endif
#ifdef SYSTEM_APP
__declspec(dllimport) void ExitProcess(void);
__declspec(dllimport) void QueryUnbiasedInterruptTime(void);
__declspec(dllimport) void GetThreadGroupAffinity(void);
__declspec(dllimport) void OrdinalOnly(void);
__declspec(dllimport) void NtClose(void);
__declspec(dllimport) void RtlDllShutdownInProgress(void);
__declspec(dllimport) void AbsentFunction(void);
#endif

int ProgramEntry(void)
{
#ifdef KEYED_APP
    HANDLE handle;
    NtCreateKeyedEvent(&handle, 0, 0, 0);
    return (int)NtWaitForKeyedEvent(handle, 0, 0, 0) + KeyedRelease() + PlainValue();
#elif defined(FORWARDED_APP)
    return (int)NtWaitForKeyedEvent(0, 0, 0, 0) + (int)NtReleaseKeyedEvent(0, 0, 0, 0);
#elif defined(DELAY_APP)
    return DelayUserValue();
#else
    QueryUnbiasedInterruptTime();
    GetThreadGroupAffinity();
    OrdinalOnly();
    NtClose();
    RtlDllShutdownInProgress();
    AbsentFunction();
    ExitProcess();
    return 0;
#endif
}
