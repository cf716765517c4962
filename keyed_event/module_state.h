/* SPDX-License-Identifier: MIT */
// The one module-wide record, the check of its queues, and the loader's
// notifications that prepare and release it.
#ifndef TESMO_MODULE_STATE_H
#define TESMO_MODULE_STATE_H

#include <stdint.h>

#include "calls_in_progress.h"
#include "debug_checks.h"
#include "kernel_services.h"

struct ModuleState {
    // Thread-local index whose per-thread value is that thread's wake event
    // (null until its first wait or release), or during an alertable wait the
    // marked record of the call in its wait (calls_in_progress.h).
    // TLS_OUT_OF_INDEXES until a successful attach, and again after a refused
    // one.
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

#ifndef NDEBUG
// Checked builds stop at a queue that loops back on itself, rather than walk
// it for ever. Floyd's two walkers meet exactly when the links form a loop.
inline void CheckQueueEnds(const KeyedWaitBlock* head)
{
    const KeyedWaitBlock* slow = head;
    const KeyedWaitBlock* fast = head;
    while (fast != nullptr && fast->Next != nullptr) {
        slow = slow->Next;
        fast = fast->Next->Next;
        KEYED_EVENT_ASSERT(slow != fast);
    }
}
#endif

// Checked builds verify, under QueueLock, that both queues end, that every
// queued block is still unmatched and that no key is blocked in both queues at
// once (a newcomer queues itself only after finding no partner, under the same
// hold). The caller holds QueueLock. Nothing in the shipped module.
inline void CheckQueues()
{
#ifndef NDEBUG
    CheckQueueEnds(Module.WaiterQueue);
    CheckQueueEnds(Module.ReleaserQueue);
    for (const KeyedWaitBlock* waiter = Module.WaiterQueue; waiter != nullptr; waiter = waiter->Next) {
        KEYED_EVENT_ASSERT(waiter->Matched == 0);
        for (const KeyedWaitBlock* releaser = Module.ReleaserQueue; releaser != nullptr; releaser = releaser->Next) {
            KEYED_EVENT_ASSERT(releaser->Matched == 0);
            KEYED_EVENT_ASSERT(releaser->Key != waiter->Key);
        }
    }
#endif
}

#endif
