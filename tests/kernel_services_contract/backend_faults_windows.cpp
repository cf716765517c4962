// SPDX-License-Identifier: MIT
// The Windows backend under the contract test: its calls are kernel32's own,
// compiled into the test program, so the program's own import of
// InitializeCriticalSectionAndSpinCount is pointed at a double that fails on
// demand and otherwise passes the call on.
#include "backend_faults.h"

#include "import_slots_windows.h"

namespace contract {

namespace {

using InitializeLockCall = BOOL(WINAPI*)(LPCRITICAL_SECTION, DWORD);

InitializeLockCall Original;
thread_local bool FailNext;

BOOL WINAPI InitializeLockDouble(LPCRITICAL_SECTION lock, DWORD spinCount)
{
    if (FailNext) {
        FailNext = false;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return Original(lock, spinCount);
}

}  // namespace

bool FailNextLockCreation()
{
    if (Original == nullptr) {
        void** slot = test_support::FindImportSlot(GetModuleHandleW(nullptr), "kernel32.dll",
                                                   "InitializeCriticalSectionAndSpinCount");
        if (slot == nullptr) {
            return false;
        }
        Original = reinterpret_cast<InitializeLockCall>(*slot);
        test_support::WriteSlot(slot, reinterpret_cast<void*>(&InitializeLockDouble));
    }
    FailNext = true;
    return true;
}

}  // namespace contract
