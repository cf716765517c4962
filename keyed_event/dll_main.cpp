// SPDX-License-Identifier: MIT
// DllMain: prepares ModuleState on process attach, or refuses the load,
// keeping neither, when it cannot have its thread slot or make its lock;
// closes each thread's events as the thread ends, withdrawing first the calls
// it leaves in progress if it ends inside an APC (why that is sound:
// WithdrawEndingThreadCallsAndCloseEvents); and at process detach closes the
// detaching thread's events, frees the slot and deletes QueueLock.
#include "dll_main.h"

#include "calls_in_progress.h"
#include "module_state.h"

ModuleState Module = InitialModuleState;

// Closes the events the calling thread owns, given its slot value (not null):
// the wake event, or with a marked value every event along the chain of its
// calls in progress. Then forgets them. Does not block.
static void CloseThreadEvents(void* value)
{
    if (SlotValueMarksCall(value)) {
        CloseEventsOfCallsInProgress(CallMarkedBySlotValue(value));
    } else {
        CloseEvent(value);
    }
    SetThreadSlotValue(Module.WakeEventSlot, nullptr);
}

// The thread's detach: withdraws the calls it leaves in progress, if any, and
// closes its events.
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
//    block is either still queued or already matched by a partner;
//  - a partner unlinks a block, sets Matched and signals the event only under
//    QueueLock, and the blocks are withdrawn under QueueLock: either the
//    partner came first (the block is unlinked, Matched is set and the event
//    is signalled; the partner keeps its STATUS_SUCCESS and the event is then
//    closed), or the withdrawal came first, and no partner can reach the block
//    or its event afterwards.
// An unmarked value needs none of this: the thread is in no call (or in one
// that cannot be interrupted), so it takes no lock and walks no queue.
static void WithdrawEndingThreadCallsAndCloseEvents()
{
    void* value = GetThreadSlotValue(Module.WakeEventSlot);
    if (value == nullptr) {
        return;
    }
    if (SlotValueMarksCall(value)) {
        EnterLock(&Module.QueueLock);
        CheckQueues();
        WithdrawCallsInProgress(CallMarkedBySlotValue(value));
        CheckQueues();
        LeaveLock(&Module.QueueLock);
    }
    CloseThreadEvents(value);
}

// The process detach's part for the detaching thread: closes its events and
// withdraws nothing. A marked slot here means ExitProcess was called from an
// APC inside a rendezvous, the other threads are gone, and one of them may
// have died holding QueueLock, which must not be waited for then. The queues
// end with the module.
static void CloseUnloadingThreadEvents()
{
    void* value = GetThreadSlotValue(Module.WakeEventSlot);
    if (value != nullptr) {
        CloseThreadEvents(value);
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
            WithdrawEndingThreadCallsAndCloseEvents();
        }
        return 1;

    case DLL_PROCESS_DETACH:
        // After a refused attach there is no slot and the lock was never made.
        // Other threads' wake events are not visited: no list of them is kept.
        if (Module.WakeEventSlot != TLS_OUT_OF_INDEXES) {
            CloseUnloadingThreadEvents();
            FreeThreadSlot(Module.WakeEventSlot);
            DeleteLock(&Module.QueueLock);
        }
        return 1;

    default:
        // DLL_THREAD_ATTACH included: a wake event is made on first use.
        return 1;
    }
}
