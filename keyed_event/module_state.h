/* SPDX-License-Identifier: MIT */
// The one module-wide record, and the loader's notifications that prepare and
// release it.
#ifndef TESMO_MODULE_STATE_H
#define TESMO_MODULE_STATE_H

#include <stdint.h>

#include "kernel_services.h"
#include "rendezvous.h"

struct ModuleState {
    // Thread-local index whose per-thread value is that thread's wake event
    // (null until its first wait or release), or during an alertable wait the
    // mark described below. TLS_OUT_OF_INDEXES until a successful attach, and
    // again after a refused one.
    uint32_t WakeEventSlot;

    // Guards WaiterQueue, ReleaserQueue, and the Next and Matched fields of
    // every queued block. Held only for queue work, a partner's signal and the
    // consuming wait of a late-taken block; never across a wait that can
    // block. Usable from a successful attach to the process detach.
    KernelLock QueueLock;

    // Oldest blocked wait and oldest blocked release; null when empty.
    KeyedWaitBlock* WaiterQueue;
    KeyedWaitBlock* ReleaserQueue;
};

// The record as the loader finds it, before the process attach: what Module
// starts as, and what a harness that re-runs the loader's notifications in
// one process resets it to. A new field gets its starting value here only.
constexpr ModuleState InitialModuleState = {TLS_OUT_OF_INDEXES, {}, nullptr, nullptr};

extern ModuleState Module;

// The mark of a call in progress: bit 0 of a thread's slot value, set while
// the thread is inside the alertable wait of a rendezvous. The value is then
// not the thread's wake event but the address of that call's CallInProgress
// (rendezvous.h) with this bit set; event handles and records both have it
// clear. An APC that runs in that wait and calls in again sees the mark, and
// so does the detach of a thread that ends from inside such an APC.
constexpr uintptr_t CallInProgressMark = 1;

inline bool SlotValueMarksCall(void* value)
{
    return (reinterpret_cast<uintptr_t>(value) & CallInProgressMark) != 0;
}

inline void* SlotValueMarking(CallInProgress* call)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(call) | CallInProgressMark);
}

inline CallInProgress* CallMarkedBySlotValue(void* value)
{
    return reinterpret_cast<CallInProgress*>(reinterpret_cast<uintptr_t>(value) & ~CallInProgressMark);
}

// The thread's wake event, whatever the slot value holds: marked, it is the
// event of the outermost call on the chain, the only one that blocks on the
// thread's own event. Reads the records, so only while their calls are live.
inline HANDLE WakeEventFromSlotValue(void* value)
{
    if (!SlotValueMarksCall(value)) {
        return value;
    }
    const CallInProgress* call = CallMarkedBySlotValue(value);
    while (call->Interrupted != nullptr) {
        call = call->Interrupted;
    }
    return call->Block.WakeEvent;
}

#endif
