// SPDX-License-Identifier: MIT
// Imports none of the four, but looks one up at run time: a name no
// rebinding can redirect. With LOOKUP_IMPORTED it imports that one as well
// and calls it both ways. Never run.
#include <windows.h>

#ifdef LOOKUP_IMPORTED
LONG __stdcall NtWaitForKeyedEvent(HANDLE, void*, BOOLEAN, void*);
#endif

int main(void)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
#ifdef LOOKUP_IMPORTED
    if (NtWaitForKeyedEvent(0, 0, 0, 0) == 0) {
        return 2;
    }
#endif
    return ntdll && GetProcAddress(ntdll, "NtWaitForKeyedEvent") ? 0 : 1;
}
