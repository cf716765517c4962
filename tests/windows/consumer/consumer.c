/* SPDX-License-Identifier: MIT */
/*
 * A client of the installed module: includes the installed tesmo.h beside the
 * platform's headers, imports the four functions from tesmo.dll by name, and
 * makes one rendezvous of each kind.
 *
 * With TESMO_BESIDE_NTDLL it is linked with -ltesmo before -lntdll, whose
 * import library offers the same four names, and calls one of ntdll's own
 * functions as well: the four must still come from tesmo.dll.
 */
#include <stdio.h>

#include <windows.h>

#include <tesmo.h>

#define STATUS_TIMEOUT_VALUE 0x102L

static PVOID const Key = (PVOID)0x5150;

#ifdef TESMO_BESIDE_NTDLL
/* One of ntdll's own, which stays ntdll's. */
__declspec(dllimport) LONG NTAPI RtlGetVersion(OSVERSIONINFOW *version);
#endif

static int Failures;

static void Check(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) {
        ++Failures;
    }
}

static DWORD WINAPI Waiter(LPVOID keyedEvent)
{
    return (DWORD)NtWaitForKeyedEvent((HANDLE)keyedEvent, Key, FALSE, NULL);
}

int main(void)
{
    HANDLE created = NULL;
    HANDLE opened = NULL;
    LARGE_INTEGER poll;
    poll.QuadPart = 0;

    Check(NtCreateKeyedEvent(&created, KEYEDEVENT_ALL_ACCESS, NULL, 0) == 0 && created != NULL, "create");
    Check(NtOpenKeyedEvent(&opened, KEYEDEVENT_ALL_ACCESS, NULL) == 0 && opened != NULL && opened != created, "open");
    Check(NtReleaseKeyedEvent(created, Key, FALSE, &poll) == STATUS_TIMEOUT_VALUE,
          "a release with no waiter times out at once");

    /* The release blocks until the waiter arrives, so the order does not matter. */
    HANDLE thread = CreateThread(NULL, 0, Waiter, opened, 0, NULL);
    Check(thread != NULL, "start a waiter");
    if (thread != NULL) {
        Check(NtReleaseKeyedEvent(created, Key, FALSE, NULL) == 0, "release pairs with the waiter");
        DWORD waited = 1;
        Check(WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &waited) && waited == 0,
              "the waiter returns STATUS_SUCCESS");
        CloseHandle(thread);
    }

    Check(CloseHandle(created) && CloseHandle(opened), "the handles are plain handles the caller closes");
#ifdef TESMO_BESIDE_NTDLL
    OSVERSIONINFOW version;
    version.dwOSVersionInfoSize = sizeof version;
    Check(RtlGetVersion(&version) == 0 && version.dwMajorVersion >= 4, "ntdll's RtlGetVersion, beside them");
#endif
    printf("%s\n", Failures == 0 ? "consumer: OK" : "consumer: FAILED");
    return Failures == 0 ? 0 : 1;
}
