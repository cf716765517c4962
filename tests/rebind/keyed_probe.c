// SPDX-License-Identifier: MIT
// An ordinary client of the four keyed-event functions, declared as a DDK
// user would and linked against ntdll's import library, as a program
// (KEYED_PROBE_PROGRAM) or as a DLL exporting KeyedProbe. It shows whose
// functions it calls: the platform's refuse a bogus keyed-event handle with
// STATUS_INVALID_HANDLE, tesmo's never read the handle and time out.
#include <windows.h>

#include <stdio.h>
#include <string.h>

typedef LONG NTSTATUS;

NTSTATUS NTAPI NtCreateKeyedEvent(PHANDLE, ACCESS_MASK, PVOID, ULONG);
NTSTATUS NTAPI NtOpenKeyedEvent(PHANDLE, ACCESS_MASK, PVOID);
NTSTATUS NTAPI NtWaitForKeyedEvent(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);
NTSTATUS NTAPI NtReleaseKeyedEvent(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);
NTSTATUS NTAPI NtClose(HANDLE);

#define STATUS_TIMEOUT_VALUE ((NTSTATUS)0x00000102L)
#define STATUS_INVALID_HANDLE_VALUE ((NTSTATUS)0xC0000008L)

// Referenced so that it is imported, never called: opening needs a named
// object of the platform's.
NTSTATUS(NTAPI* volatile KeepOpenImported)(PHANDLE, ACCESS_MASK, PVOID) = NtOpenKeyedEvent;

// 0 when every call gave what the expected side ("tesmo" or "platform")
// gives; prints what each gave.
#ifdef KEYED_PROBE_PROGRAM
static
#else
__declspec(dllexport)
#endif
    int
    KeyedProbe(const char* expected)
{
    const int tesmo = strcmp(expected, "tesmo") == 0;
    const NTSTATUS bogusHandle = tesmo ? STATUS_TIMEOUT_VALUE : STATUS_INVALID_HANDLE_VALUE;
    HANDLE handle = NULL;
    LARGE_INTEGER now;
    now.QuadPart = 0;
    const NTSTATUS create = NtCreateKeyedEvent(&handle, 0x000F0003 /* KEYEDEVENT_ALL_ACCESS */, NULL, 0);
    const NTSTATUS wait = NtWaitForKeyedEvent((HANDLE)(ULONG_PTR)0xBAD0, &now, FALSE, &now);
    const NTSTATUS release = NtReleaseKeyedEvent((HANDLE)(ULONG_PTR)0xBAD0, &now, FALSE, &now);
    const NTSTATUS close = NtClose(handle);
    printf("create 0x%08lx, wait 0x%08lx, release 0x%08lx, close 0x%08lx (%s expected)\n", (unsigned long)create,
           (unsigned long)wait, (unsigned long)release, (unsigned long)close, expected);
    fflush(stdout);
    return create == 0 && wait == bogusHandle && release == bogusHandle && close == 0 ? 0 : 1;
}

#ifdef KEYED_PROBE_PROGRAM
int main(int argc, char** argv)
{
    return argc == 2 ? KeyedProbe(argv[1]) : 2;
}
#endif
