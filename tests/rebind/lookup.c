// SPDX-License-Identifier: MIT
// Imports none of the four, but looks one up at run time: a name no
// rebinding can redirect. Never run.
#include <windows.h>

int main(void)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "NtWaitForKeyedEvent") ? 0 : 1;
}
