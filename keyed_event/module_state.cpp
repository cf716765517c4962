// SPDX-License-Identifier: MIT
// DllMain: prepares ModuleState on process attach and closes each thread's
// wake event as the thread ends. Process detach closes the detaching thread's
// event, frees the slot and deletes QueueLock; the wake events of threads
// still alive then stay open until the process ends (no list of them is kept).
#include "module_state.h"

ModuleState Module = InitialModuleState;

// Closes the calling thread's wake event, if it has one, and forgets it.
//
// A marked slot value means the thread is ending from inside an APC that
// interrupted an alertable wait of a rendezvous (ExitThread in a user APC, the
// usual way to stop a worker): the calls in progress on the thread never
// return, and their blocks are still queued. They are abandoned here. This is
// sound because:
//  - the frames that hold the records are still live: the loader delivers the
//    detach on the ending thread itself, deeper in the same stack, before the
//    stack is released;
//  - APCs run only inside an alertable wait, and a call marks the slot only for
//    the length of that wait, so every call on the chain is in its wait: its
//    block is either still queued or already taken by a partner;
//  - a partner takes a block, sets Matched and signals the event only under
//    QueueLock, and the blocks are withdrawn under QueueLock: either the
//    partner came first (the block is unlinked, Matched is set and the event
//    is signalled; the partner keeps its STATUS_SUCCESS and the event is then
//    closed), or the withdrawal came first, and no partner can reach the block
//    or its event afterwards.
// An unmarked value needs none of this: the thread is in no call (or in one
// that cannot be interrupted), so it takes no lock and walks no queue.
//
// At process detach the calls are not withdrawn, only their events closed: a
// marked slot there means ExitProcess was called from such an APC, the other
// threads are gone, and one of them may have died holding QueueLock, which
// must not be waited for then. The queues end with the module.
static void CloseThreadWakeEvent(bool withdrawCalls)
{
    void* value = GetThreadSlotValue(Module.WakeEventSlot);
    if (value == nullptr) {
        return;
    }
    if (SlotValueMarksAlertableWait(value)) {
        CallInProgress* innermost = CallMarkedBySlotValue(value);
        if (withdrawCalls) {
            WithdrawCallsInProgress(innermost);
        }
        CloseEventsOfCallsInProgress(innermost);
    } else {
        CloseEvent(value);
    }
    SetThreadSlotValue(Module.WakeEventSlot, nullptr);
}

int DllMain(void* /*module*/, uint32_t reason, void* /*reserved*/)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        Module.WakeEventSlot = AllocateThreadSlot();
        if (Module.WakeEventSlot == TLS_OUT_OF_INDEXES) {
            return 0;
        }
        if (!TryInitializeLock(&Module.QueueLock)) {
            // Refused as if there were no slot: the process detach that
            // follows finds none, and so deletes no lock that was never made.
            FreeThreadSlot(Module.WakeEventSlot);
            Module.WakeEventSlot = TLS_OUT_OF_INDEXES;
            return 0;
        }
        return 1;

    case DLL_THREAD_DETACH:
        if (Module.WakeEventSlot != TLS_OUT_OF_INDEXES) {
            CloseThreadWakeEvent(true);
        }
        return 1;

    case DLL_PROCESS_DETACH:
        // After a refused attach there is no slot and the lock was never made.
        // Other threads' wake events are not visited: no list of them is kept.
        if (Module.WakeEventSlot != TLS_OUT_OF_INDEXES) {
            CloseThreadWakeEvent(false);
            FreeThreadSlot(Module.WakeEventSlot);
            DeleteLock(&Module.QueueLock);
        }
        return 1;

    default:
        // DLL_THREAD_ATTACH included: a wake event is made on first use.
        return 1;
    }
}
