/* SPDX-License-Identifier: MIT */
/*
 * A client linked as MSVC links: compiled for the MSVC ABI and linked by an
 * MSVC-style linker against tesmo.lib. There is no Windows SDK or C runtime
 * here, so it includes only tesmo.h, which stands alone, and declares the few
 * kernel32 functions it calls itself.
 *
 * With TESMO_BESIDE_NTDLL it is linked with tesmo.lib before ntdll.lib, which
 * offers the same four names, and calls one of ntdll's own functions as well:
 * the four must still come from tesmo.dll.
 */
#include <tesmo.h>

typedef unsigned long DWORD;
typedef int BOOL;
typedef DWORD(__stdcall *ThreadStart)(PVOID);

/* As the platform declares it; tesmo.h leaves the union to the platform. */
union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        long HighPart;
    } u;
    long long QuadPart;
};

__declspec(dllimport) HANDLE __stdcall CreateThread(PVOID, unsigned, ThreadStart, PVOID, DWORD, DWORD *);
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) BOOL __stdcall GetExitCodeThread(HANDLE, DWORD *);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD);
__declspec(dllimport) BOOL __stdcall WriteFile(HANDLE, const void *, DWORD, DWORD *, PVOID);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);

#define STD_OUTPUT_HANDLE ((DWORD)-11)

#ifdef TESMO_BESIDE_NTDLL
/* One of ntdll's own, which stays ntdll's; OSVERSIONINFOW's layout. */
struct OsVersionInfo {
    DWORD Size, Major, Minor, Build, Platform;
    unsigned short ServicePack[128];
};
__declspec(dllimport) NTSTATUS __stdcall RtlGetVersion(struct OsVersionInfo *);
#endif

static PVOID const Key = (PVOID)0x5151;

static void Say(const char *text)
{
    DWORD length = 0;
    DWORD written;
    while (text[length] != '\0') {
        ++length;
    }
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static DWORD __stdcall Waiter(PVOID keyedEvent)
{
    return (DWORD)NtWaitForKeyedEvent((HANDLE)keyedEvent, Key, 0, 0);
}

/* Each failed step exits with its own code. */
static unsigned Run(void)
{
    HANDLE created = 0;
    HANDLE opened = 0;
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    if (NtCreateKeyedEvent(&created, KEYEDEVENT_ALL_ACCESS, 0, 0) != 0 || created == 0) {
        return 10;
    }
    if (NtOpenKeyedEvent(&opened, KEYEDEVENT_ALL_ACCESS, 0) != 0 || opened == 0 || opened == created) {
        return 11;
    }
    if (NtReleaseKeyedEvent(created, Key, 0, &poll) != 0x102) {
        return 12;
    }
    HANDLE thread = CreateThread(0, 0, Waiter, opened, 0, 0);
    if (thread == 0) {
        return 13;
    }
    if (NtReleaseKeyedEvent(0, Key, 0, 0) != 0) {
        return 14;
    }
    DWORD waited = 1;
    if (WaitForSingleObject(thread, 30000) != 0 || !GetExitCodeThread(thread, &waited) || waited != 0) {
        return 15;
    }
    if (!CloseHandle(thread) || !CloseHandle(created) || !CloseHandle(opened)) {
        return 16;
    }
#ifdef TESMO_BESIDE_NTDLL
    struct OsVersionInfo version;
    version.Size = sizeof version;
    if (RtlGetVersion(&version) != 0 || version.Major < 4) {
        return 17;
    }
#endif
    return 0;
}

void __cdecl ConsumerStart(void)
{
    const unsigned failed = Run();
    Say(failed == 0 ? "msvc consumer: OK\n" : "msvc consumer: FAILED\n");
    ExitProcess(failed);
}
