/* SPDX-License-Identifier: MIT */
// The one module-wide record and the check of its queues. DllMain
// (dll_main.h) prepares and releases the record.
#ifndef TESMO_MODULE_STATE_H
#define TESMO_MODULE_STATE_H

#include <stdint.h>

#include "debug_checks.h"
#include "kernel_services.h"
#include "keyed_wait_block.h"

struct ModuleState {
    // Thread-local index whose per-thread value is that thread's wake event
    // (null until its first wait or release), or during an alertable wait the
    // marked record of the call in its wait (calls_in_progress.h).
    // TLS_OUT_OF_INDEXES until a successful attach, and again after a refused
    // one.
    uint32_t WakeEventSlot;

    // Guards WaiterQueue, ReleaserQueue, and the Next and Matched fields of
    // every queued block. Held only for queue work, a partner's signal and the
    // consuming wait of a late-matched block; never across a wait that can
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
// Checked builds: the queue at head ends, rather than loop back on itself and
// be walked for ever (Floyd's two walkers meet exactly when the links form a
// loop), and every block in it is still unmatched.
inline void CheckQueue(const KeyedWaitBlock* head)
{
    const KeyedWaitBlock* slow = head;
    const KeyedWaitBlock* fast = head;
    while (fast != nullptr && fast->Next != nullptr) {
        slow = slow->Next;
        fast = fast->Next->Next;
        KEYED_EVENT_ASSERT(slow != fast);
    }
    for (const KeyedWaitBlock* block = head; block != nullptr; block = block->Next) {
        KEYED_EVENT_ASSERT(block->Matched == 0);
    }
}
#endif

// Checked builds verify, under QueueLock, each queue on its own (CheckQueue),
// then across the two: no key is blocked in both at once (a newcomer queues
// itself only after finding no partner, under the same hold). The caller
// holds QueueLock. Nothing in the shipped module.
inline void CheckQueues()
{
#ifndef NDEBUG
    CheckQueue(Module.WaiterQueue);
    CheckQueue(Module.ReleaserQueue);
    for (const KeyedWaitBlock* waiter = Module.WaiterQueue; waiter != nullptr; waiter = waiter->Next) {
        for (const KeyedWaitBlock* releaser = Module.ReleaserQueue; releaser != nullptr; releaser = releaser->Next) {
            KEYED_EVENT_ASSERT(releaser->Key != waiter->Key);
        }
    }
#endif
}

#endif
