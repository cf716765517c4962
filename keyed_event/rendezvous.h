/* SPDX-License-Identifier: MIT */
// The rendezvous behind both wait and release.
#ifndef TESMO_RENDEZVOUS_H
#define TESMO_RENDEZVOUS_H

#include <stddef.h>
#include <stdint.h>

#include "kernel_services.h"
#include "tesmo.h"

// One blocked call. Lives in its caller's frame for the length of the call;
// linked into a queue only while it has been neither taken nor withdrawn.
struct KeyedWaitBlock {
    KeyedWaitBlock* Next;  // towards the newest block; null for the last
    uintptr_t Key;         // compared for equality only
    HANDLE WakeEvent;      // the event its owner blocks on
    uint32_t Matched;      // 0 while queued; 1 once a partner has taken it
};

static_assert(offsetof(KeyedWaitBlock, Next) == 0, "KeyedWaitBlock layout");
static_assert(offsetof(KeyedWaitBlock, Key) == sizeof(void*), "KeyedWaitBlock layout");
static_assert(offsetof(KeyedWaitBlock, WakeEvent) == 2 * sizeof(void*), "KeyedWaitBlock layout");
static_assert(offsetof(KeyedWaitBlock, Matched) == 3 * sizeof(void*), "KeyedWaitBlock layout");
static_assert(sizeof(void*) != 4 || sizeof(KeyedWaitBlock) == 16, "four 32-bit fields on a 32-bit build");

// A call that has queued its block, kept in the call's frame around the block
// until the call is done. The calls in progress on one thread form a chain
// through these records: an APC that runs inside a call's alertable wait may
// call in again, and that nested call records the call it interrupted. While
// a call is in its alertable wait, its thread's slot value is the address of
// its record with CallInProgressMark set (see module_state.h), which is
// how a nested call finds the call it interrupts and how the thread's detach
// finds every call the thread leaves behind if it ends from inside an APC.
// Only the owning thread reads Queue and Interrupted (a nested call and the
// thread's detach both run on it), so they need no lock; Block is guarded by
// QueueLock as every queued block is.
struct CallInProgress {
    KeyedWaitBlock Block;
    KeyedWaitBlock** Queue;        // the queue Block was appended to
    CallInProgress* Interrupted;   // null for the thread's outermost call
};

static_assert(offsetof(CallInProgress, Block) == 0, "a record's address is its block's");
static_assert(alignof(CallInProgress) >= 2, "bit 0 of a record's address is free for the slot's mark");

// Meets a partner of the opposite kind on key.
//
// ownQueue is the head of the caller's kind (&Module.WaiterQueue for a wait,
// &Module.ReleaserQueue for a release), oppositeQueue the other one.
// If the opposite queue holds a block with key, takes the oldest one, wakes its
// owner and returns STATUS_SUCCESS without blocking. Otherwise blocks until a
// partner takes this call (STATUS_SUCCESS), the timeout elapses
// (STATUS_TIMEOUT), a user APC ends an alertable wait (STATUS_USER_APC), or
// the kernel wait fails (STATUS_UNSUCCESSFUL). STATUS_NO_MEMORY if the
// thread's wake event, or the private event of a call made by an APC inside
// an alertable wait, cannot be made; then nothing has changed.
//
// Must run between a successful attach and the process detach. Takes and
// leaves QueueLock; the caller must not hold it.
NTSTATUS RendezvousOnKey(KeyedWaitBlock** ownQueue, KeyedWaitBlock** oppositeQueue, uintptr_t key,
                         uint8_t alertable, const LARGE_INTEGER* timeout);

// Returns the calling thread's wake event, making it on the thread's first
// call, or null if it cannot be made (the next call tries again). Does not
// block. Must not be called from an APC inside an alertable rendezvous wait,
// whose thread's event is in use.
HANDLE GetThreadWakeEvent();

// For the detach of a thread that ends from inside an APC, with innermost the
// record its slot value marks: withdraws every block along the chain that no
// partner has taken (a taken one stays taken: its partner keeps its
// STATUS_SUCCESS). Takes and leaves QueueLock; the caller must not hold it.
// Does not block but on the lock.
void WithdrawCallsInProgress(CallInProgress* innermost);

// Closes every event along the chain that starts at innermost: the private
// events of the nested calls and the thread's wake event, on which the
// outermost call blocks. Only once no partner can reach the chain's blocks;
// the caller then clears the slot value. Does not block.
void CloseEventsOfCallsInProgress(CallInProgress* innermost);

#endif
