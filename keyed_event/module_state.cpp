// DllMain: prepares ModuleState on process attach, closes each thread's wake
// event as the thread ends, and releases everything on process detach.
#include "module_state.h"

ModuleState Module = InitialModuleState;

// Closes the calling thread's wake event, if it has one, and forgets it.
static void CloseThreadWakeEvent()
{
    void* value = GetThreadSlotValue(Module.WakeEventSlot);
    if (value != nullptr) {
        CloseEvent(WakeEventFromSlotValue(value));
        SetThreadSlotValue(Module.WakeEventSlot, nullptr);
    }
}

int DllMain(void* /*module*/, uint32_t reason, void* /*reserved*/)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        Module.WakeEventSlot = AllocateThreadSlot();
        if (Module.WakeEventSlot == TLS_OUT_OF_INDEXES) {
            return 0;
        }
        InitializeLock(&Module.QueueLock);
        return 1;

    case DLL_THREAD_DETACH:
        if (Module.WakeEventSlot != TLS_OUT_OF_INDEXES) {
            CloseThreadWakeEvent();
        }
        return 1;

    case DLL_PROCESS_DETACH:
        // After a refused attach there is no slot and the lock was never made.
        // Other threads' wake events are not visited: no list of them is kept.
        if (Module.WakeEventSlot != TLS_OUT_OF_INDEXES) {
            CloseThreadWakeEvent();
            FreeThreadSlot(Module.WakeEventSlot);
            DeleteLock(&Module.QueueLock);
        }
        return 1;

    default:
        // DLL_THREAD_ATTACH included: a wake event is made on first use.
        return 1;
    }
}
