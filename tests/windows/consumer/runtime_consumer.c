/* SPDX-License-Identifier: MIT */
/*
 * A client that loads the module at run time: LoadLibraryW and GetProcAddress,
 * with no import library, and the function types declared here as a client
 * would. It carries on without the module if the DLL is absent; here it must
 * be found.
 */
#include <stdio.h>

#include <windows.h>

typedef LONG(NTAPI *CreateKeyedEventFunction)(PHANDLE, ACCESS_MASK, PVOID, ULONG);
typedef LONG(NTAPI *OpenKeyedEventFunction)(PHANDLE, ACCESS_MASK, PVOID);
typedef LONG(NTAPI *KeyedEventFunction)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);

int main(void)
{
    HMODULE tesmo = LoadLibraryW(L"tesmo.dll");
    if (tesmo == NULL) {
        printf("runtime consumer: FAILED: tesmo.dll not loaded (%lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    CreateKeyedEventFunction createKeyedEvent = (CreateKeyedEventFunction)(void (*)(void))GetProcAddress(
        tesmo, "NtCreateKeyedEvent");
    OpenKeyedEventFunction openKeyedEvent = (OpenKeyedEventFunction)(void (*)(void))GetProcAddress(tesmo,
                                                                                                   "NtOpenKeyedEvent");
    KeyedEventFunction waitForKeyedEvent = (KeyedEventFunction)(void (*)(void))GetProcAddress(tesmo,
                                                                                              "NtWaitForKeyedEvent");
    KeyedEventFunction releaseKeyedEvent = (KeyedEventFunction)(void (*)(void))GetProcAddress(tesmo,
                                                                                              "NtReleaseKeyedEvent");
    int ok = createKeyedEvent != NULL && openKeyedEvent != NULL && waitForKeyedEvent != NULL &&
             releaseKeyedEvent != NULL;
    if (ok) {
        HANDLE created = NULL;
        HANDLE opened = NULL;
        LARGE_INTEGER poll;
        poll.QuadPart = 0;
        ok = createKeyedEvent(&created, EVENT_ALL_ACCESS, NULL, 0) == 0 &&
             openKeyedEvent(&opened, EVENT_ALL_ACCESS, NULL) == 0 &&
             waitForKeyedEvent(created, (PVOID)0x5152, FALSE, &poll) == 0x102 &&
             releaseKeyedEvent(opened, (PVOID)0x5152, FALSE, &poll) == 0x102 && CloseHandle(created) &&
             CloseHandle(opened);
    }
    ok = FreeLibrary(tesmo) && ok;
    printf("runtime consumer: %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
