// SPDX-License-Identifier: MIT
// A wait and a release on one key from two modules of one process: the
// program (MEET_PROGRAM) waits, on its main thread, while a thread of its
// runs MeetRelease, which this file also builds as meet.dll. Both link
// against ntdll's import library. Whether they meet shows whether both take
// the functions from one place: tesmo.dll's wait never meets the platform's
// release, and both time out.
#include <windows.h>

#include <stdio.h>

typedef LONG NTSTATUS;

NTSTATUS NTAPI NtWaitForKeyedEvent(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);
NTSTATUS NTAPI NtReleaseKeyedEvent(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);

// Long enough that a partner always comes in time on a loaded machine; the
// half-rebound run waits this long for nothing.
#define MEET_TIMEOUT_100NS (-50000000LL)

#ifdef MEET_PROGRAM
__declspec(dllimport) NTSTATUS MeetRelease(PVOID key);

static NTSTATUS released;

static DWORD WINAPI Releaser(LPVOID key)
{
    released = MeetRelease(key);
    return 0;
}

int main(void)
{
    static int key;
    LARGE_INTEGER timeout;
    timeout.QuadPart = MEET_TIMEOUT_100NS;
    HANDLE thread = CreateThread(NULL, 0, Releaser, &key, 0, NULL);
    if (thread == NULL) {
        return 2;
    }
    // A null handle: the platform's functions take their process-wide
    // keyed event, tesmo's read no handle.
    const NTSTATUS waited = NtWaitForKeyedEvent(NULL, &key, FALSE, &timeout);
    WaitForSingleObject(thread, INFINITE);
    printf("wait 0x%08lx, release 0x%08lx\n", (unsigned long)waited, (unsigned long)released);
    fflush(stdout);
    return waited == 0 && released == 0 ? 0 : 1;
}
#else
__declspec(dllexport) NTSTATUS MeetRelease(PVOID key)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = MEET_TIMEOUT_100NS;
    return NtReleaseKeyedEvent(NULL, key, FALSE, &timeout);
}
#endif
