// SPDX-License-Identifier: MIT
// Windows backend: the module's entry point. The module links no C runtime,
// so this stands in for the runtime's start-up code and hands the loader's
// notifications to DllMain.
#include "dll_main.h"
#include "kernel_services.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// Set once DllMain has refused the attach. The loader may still send the
// process detach it owes a failed load; DllMain has had its detach already.
static bool AttachRefused;

extern "C" BOOL WINAPI ModuleEntryPoint(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    if (AttachRefused) {
        return TRUE;
    }
    const int accepted = DllMain(module, reason, reserved);
    if (!accepted && reason == DLL_PROCESS_ATTACH) {
        DllMain(module, DLL_PROCESS_DETACH, reserved);
        AttachRefused = true;
    }
    return accepted ? TRUE : FALSE;
}
