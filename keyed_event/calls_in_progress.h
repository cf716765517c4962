/* SPDX-License-Identifier: MIT */
// The calls in progress on a thread: the record around each call's queued
// block, the chain those records form through nested calls, the mark by which
// a thread's slot value names the innermost of them, and what a thread that
// ends in the middle of them needs: their withdrawal and the closing of their
// events. The rendezvous makes and marks the records; the thread's detach
// (DllMain) withdraws them and closes their events.
#ifndef TESMO_CALLS_IN_PROGRESS_H
#define TESMO_CALLS_IN_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

#include "kernel_services.h"
#include "keyed_wait_block.h"

// A call that has queued its block, kept in the call's frame around the block
// until the call is done. The calls in progress on one thread form a chain
// through these records: an APC that runs inside a call's alertable wait may
// call in again, and that nested call records the call it interrupted. While
// a call is in its alertable wait, its thread's slot value is the address of
// its record with CallInProgressMark set, which is how a nested call finds
// the call it interrupts and how the thread's detach finds every call the
// thread leaves behind if it ends from inside an APC.
// Only the owning thread reads Queue and Interrupted (a nested call and the
// thread's detach both run on it), so they need no lock; Block is guarded by
// QueueLock as every queued block is.
struct CallInProgress {
    KeyedWaitBlock Block;
    KeyedWaitBlock** Queue;       // the queue Block was appended to
    CallInProgress* Interrupted;  // null for the thread's outermost call
};

static_assert(offsetof(CallInProgress, Block) == 0, "a record's address is its block's");
static_assert(alignof(CallInProgress) >= 2, "bit 0 of a record's address is free for the slot's mark");

// The mark of a call in progress: bit 0 of a thread's slot value, set while
// the thread is inside the alertable wait of a rendezvous. The value is then
// not the thread's wake event but the address of that call's CallInProgress
// with this bit set; event handles and records both have it clear. An APC
// that runs in that wait and calls in again sees the mark, and so does the
// detach of a thread that ends from inside such an APC.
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

// Unlinks call's block from call->Queue, where it must be; the other blocks
// keep their order. The caller holds QueueLock. Does not block.
void WithdrawCall(CallInProgress* call);

// For the detach of a thread that ends from inside an APC, with innermost the
// record its slot value marks: withdraws every block along the chain that no
// partner has matched (a matched one stays so: why that is sound is told at
// WithdrawEndingThreadCallsAndCloseEvents, dll_main.cpp). The caller holds
// QueueLock. Does not block.
void WithdrawCallsInProgress(CallInProgress* innermost);

// Closes every event along the chain that starts at innermost: the private
// events of the nested calls and the thread's wake event, on which the
// outermost call blocks. Only once no partner can reach the chain's blocks;
// the caller then clears the slot value. Does not block.
void CloseEventsOfCallsInProgress(CallInProgress* innermost);

#endif
