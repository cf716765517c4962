/* SPDX-License-Identifier: MIT */
/*
 * A program whose keyed-event calls are all in a static library
 * (libhandoff.a): it calls none of the four itself, so where they come from
 * is decided by the order of the libraries on its link line alone. Linked
 * -lhandoff -ltesmo -lntdll, they come from tesmo.dll.
 */
#include <stdio.h>

#include <windows.h>

#include "handoff.h"

/* One of ntdll's own, which stays ntdll's. */
__declspec(dllimport) LONG NTAPI RtlGetVersion(OSVERSIONINFOW *version);

static Handoff Shared;

static DWORD WINAPI Giver(LPVOID unused)
{
    (void)unused;
    return HandoffGive(&Shared, 4242) ? 0 : 1;
}

int main(void)
{
    long taken = 0;
    OSVERSIONINFOW version;
    version.dwOSVersionInfoSize = sizeof version;
    int ok = HandoffCreate(&Shared);
    HANDLE thread = ok ? CreateThread(NULL, 0, Giver, NULL, 0, NULL) : NULL;
    ok = thread != NULL && HandoffTake(&Shared, &taken) && taken == 4242;
    DWORD given = 1;
    ok = ok && WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0 && GetExitCodeThread(thread, &given) && given == 0;
    ok = ok && RtlGetVersion(&version) == 0;
    if (thread != NULL) {
        CloseHandle(thread);
    }
    HandoffClose(&Shared);
    printf("static library consumer: %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
