// The one module-wide record, and the loader's notifications that prepare and
// release it.
#ifndef TESMO_MODULE_STATE_H
#define TESMO_MODULE_STATE_H

#include <stdint.h>

#include "kernel_services.h"

struct KeyedWaitBlock;

struct ModuleState {
    // Thread-local index whose per-thread value is that thread's wake event
    // (null until its first wait or release). TLS_OUT_OF_INDEXES until a
    // successful attach, and again after a refused one.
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

// The stored slot value while its thread is inside an alertable wait of a
// rendezvous: the wake event with this bit set (event handles have it clear).
// An APC that runs in that wait and calls in again sees the bit.
constexpr uintptr_t WakeEventInAlertableWait = 1;

inline HANDLE WakeEventFromSlotValue(void* value)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(value) & ~WakeEventInAlertableWait);
}

#endif
