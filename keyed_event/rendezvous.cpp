// SPDX-License-Identifier: MIT
#include "rendezvous.h"

#include "calls_in_progress.h"
#include "debug_checks.h"
#include "module_state.h"
#include "nt_status.h"
#include "timeout.h"

// Unlinks the oldest block with key from queue, marks it matched and returns
// it, or null. The caller holds QueueLock, and signals the block's event.
static KeyedWaitBlock* MatchOldest(KeyedWaitBlock** queue, uintptr_t key)
{
    for (KeyedWaitBlock** link = queue; *link != nullptr; link = &(*link)->Next) {
        KeyedWaitBlock* block = *link;
        if (block->Key == key) {
            *link = block->Next;
            KEYED_EVENT_ASSERT(block->Matched == 0);
            block->Matched = 1;
            return block;
        }
    }
    return nullptr;
}

// Links block in as the newest of queue. The caller holds QueueLock.
static void Append(KeyedWaitBlock** queue, KeyedWaitBlock* block)
{
    KEYED_EVENT_ASSERT(block->Next == nullptr);
    KeyedWaitBlock** link = queue;
    while (*link != nullptr) {
        link = &(*link)->Next;
    }
    *link = block;
}

static NTSTATUS StatusOfUnmatchedWait(uint32_t waitResult)
{
    switch (waitResult) {
    case WAIT_TIMEOUT: return STATUS_TIMEOUT;
    case WAIT_IO_COMPLETION: return STATUS_USER_APC;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// Returns the calling thread's wake event, making it on the thread's first
// call, or null if it cannot be made (the next call tries again). Does not
// block. Not for a call from an APC inside an alertable rendezvous wait,
// whose thread's event is in use.
static HANDLE GetThreadWakeEvent()
{
    void* value = GetThreadSlotValue(Module.WakeEventSlot);
    KEYED_EVENT_ASSERT(!SlotValueMarksCall(value));
    if (value != nullptr) {
        return value;
    }
    HANDLE event = CreateAutoResetEvent();
    if (event != nullptr) {
        SetThreadSlotValue(Module.WakeEventSlot, event);
    }
    return event;
}

// Blocks on the event of call's block. For the length of an alertable wait
// the thread's slot value marks call, so that an APC calling in from inside
// the wait is recognised as nested, and so that the thread's detach finds the
// call if the APC ends the thread. Afterwards the slot value is again what it
// was: the mark of the interrupted call, or the thread's own wake event.
static uint32_t BlockOnWakeEvent(CallInProgress* call, uint32_t interval, bool alertable)
{
    const HANDLE event = call->Block.WakeEvent;
    if (!alertable) {
        return WaitForEvent(event, interval, false);
    }
    SetThreadSlotValue(Module.WakeEventSlot, SlotValueMarking(call));
    const uint32_t result = WaitForEvent(event, interval, true);
    SetThreadSlotValue(Module.WakeEventSlot,
                       call->Interrupted != nullptr ? SlotValueMarking(call->Interrupted) : event);
    return result;
}

// The rendezvous once the call has the event it blocks on: under QueueLock,
// matches the oldest partner or queues this call's block; then, if queued,
// blocks and settles the block's fate. interrupted is the call whose
// alertable wait an APC making this call interrupted, or null.
static NTSTATUS MeetOrBlock(KeyedWaitBlock** ownQueue, KeyedWaitBlock** oppositeQueue, uintptr_t key, bool alertable,
                            uint32_t interval, HANDLE event, CallInProgress* interrupted)
{
    EnterLock(&Module.QueueLock);
    CheckQueues();
    KeyedWaitBlock* partner = MatchOldest(oppositeQueue, key);
    if (partner != nullptr) {
        // Signalled under the lock: a partner whose wait has just ended for
        // another reason re-enters the lock to look at Matched, and must find
        // the signal already given when it does.
        SignalEvent(partner->WakeEvent);
        LeaveLock(&Module.QueueLock);
        return STATUS_SUCCESS;
    }

    CallInProgress self;
    self.Block.Next = nullptr;
    self.Block.Key = key;
    self.Block.WakeEvent = event;
    self.Block.Matched = 0;
    self.Queue = ownQueue;
    self.Interrupted = interrupted;
    Append(ownQueue, &self.Block);
    LeaveLock(&Module.QueueLock);

    const uint32_t result = BlockOnWakeEvent(&self, interval, alertable);
    if (result == WAIT_OBJECT_0) {
        return STATUS_SUCCESS;  // the partner has already unlinked the block
    }

    NTSTATUS status = STATUS_SUCCESS;
    EnterLock(&Module.QueueLock);
    CheckQueues();
    if (self.Block.Matched != 0) {
        // The wait ended by timeout, APC or failure, but a partner matched the
        // block before the lock was retaken. The match stands. The partner
        // signalled before it left the lock, so this wait returns at once and
        // leaves the event non-signalled for the thread's next call.
        ConsumeSignal(event);
    } else {
        WithdrawCall(&self);
        status = StatusOfUnmatchedWait(result);
    }
    CheckQueues();
    LeaveLock(&Module.QueueLock);
    return status;
}

NTSTATUS RendezvousOnKey(CallKind kind, uintptr_t key, uint8_t alertable, const LARGE_INTEGER* timeout)
{
    const uint32_t interval = TimeoutToMilliseconds(timeout);
    KeyedWaitBlock** const ownQueue = kind == CallKind::Wait ? &Module.WaiterQueue : &Module.ReleaserQueue;
    KeyedWaitBlock** const oppositeQueue = kind == CallKind::Wait ? &Module.ReleaserQueue : &Module.WaiterQueue;

    // A call made by an APC inside this thread's own alertable wait must not
    // share the thread's wake event: a partner of the interrupted call may
    // signal it at any moment, and the interrupted call must still find that
    // signal when it resumes. The nested call gets an event of its own for its
    // length instead, so neither call can consume the other's wake-up and both
    // blocks stay in their queues. It records the call it interrupts, so that
    // the chain of calls in progress stays whole, and if it is alertable in
    // turn it marks the slot with its own record for the length of its wait.
    // It is the rare path; the ordinary one reuses the thread's event and
    // allocates nothing.
    void* const value = GetThreadSlotValue(Module.WakeEventSlot);
    CallInProgress* const interrupted = SlotValueMarksCall(value) ? CallMarkedBySlotValue(value) : nullptr;
    const HANDLE event = interrupted != nullptr ? CreateAutoResetEvent() : GetThreadWakeEvent();
    if (event == nullptr) {
        return STATUS_NO_MEMORY;
    }

    const NTSTATUS status = MeetOrBlock(ownQueue, oppositeQueue, key, alertable != 0, interval, event, interrupted);
    if (interrupted != nullptr) {
        CloseEvent(event);
    }
    return status;
}
