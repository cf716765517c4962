#include "rendezvous.h"

#include "debug_checks.h"
#include "module_state.h"
#include "nt_status.h"
#include "timeout.h"

// Checked builds verify, under QueueLock, that every queued block is still
// unmatched and that no key is blocked in both queues at once (a newcomer
// queues itself only after finding no partner, under the same hold).
static void CheckQueues()
{
#ifndef NDEBUG
    for (const KeyedWaitBlock* waiter = Module.WaiterQueue; waiter != nullptr; waiter = waiter->Next) {
        KEYED_EVENT_ASSERT(waiter->Matched == 0);
        for (const KeyedWaitBlock* releaser = Module.ReleaserQueue; releaser != nullptr; releaser = releaser->Next) {
            KEYED_EVENT_ASSERT(releaser->Matched == 0);
            KEYED_EVENT_ASSERT(releaser->Key != waiter->Key);
        }
    }
#endif
}

// Unlinks the oldest block with key from queue and returns it, or null.
static KeyedWaitBlock* TakeOldest(KeyedWaitBlock** queue, uintptr_t key)
{
    for (KeyedWaitBlock** link = queue; *link != nullptr; link = &(*link)->Next) {
        KeyedWaitBlock* block = *link;
        if (block->Key == key) {
            *link = block->Next;
            return block;
        }
    }
    return nullptr;
}

static void Append(KeyedWaitBlock** queue, KeyedWaitBlock* block)
{
    KeyedWaitBlock** link = queue;
    while (*link != nullptr) {
        link = &(*link)->Next;
    }
    *link = block;
}

static void Withdraw(KeyedWaitBlock** queue, KeyedWaitBlock* block)
{
    KeyedWaitBlock** link = queue;
    while (*link != block) {
        KEYED_EVENT_ASSERT(*link != nullptr);
        link = &(*link)->Next;
    }
    *link = block->Next;
}

static NTSTATUS StatusOfUnpairedWait(uint32_t waitResult)
{
    switch (waitResult) {
    case WAIT_TIMEOUT:
        return STATUS_TIMEOUT;
    case WAIT_IO_COMPLETION:
        return STATUS_USER_APC;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

HANDLE GetThreadWakeEvent()
{
    void* value = GetThreadSlotValue(Module.WakeEventSlot);
    KEYED_EVENT_ASSERT((reinterpret_cast<uintptr_t>(value) & WakeEventInAlertableWait) == 0);
    if (value != nullptr) {
        return value;
    }
    HANDLE event = CreateAutoResetEvent();
    if (event != nullptr) {
        SetThreadSlotValue(Module.WakeEventSlot, event);
    }
    return event;
}

// Blocks on event, marking the thread's slot for the length of an alertable
// wait so that an APC calling in from inside it is recognised.
static uint32_t BlockOnWakeEvent(HANDLE event, uint32_t interval, bool alertable, bool markSlot)
{
    if (!markSlot) {
        return WaitForEvent(event, interval, alertable);
    }
    SetThreadSlotValue(Module.WakeEventSlot,
                       reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(event) | WakeEventInAlertableWait));
    const uint32_t result = WaitForEvent(event, interval, alertable);
    SetThreadSlotValue(Module.WakeEventSlot, event);
    return result;
}

// Steps 3 onwards of a rendezvous, on the event this call blocks on.
static NTSTATUS MeetOrBlock(KeyedWaitBlock** ownQueue, KeyedWaitBlock** oppositeQueue, uintptr_t key,
                            bool alertable, uint32_t interval, HANDLE event, bool markSlot)
{
    EnterLock(&Module.QueueLock);
    CheckQueues();
    KeyedWaitBlock* partner = TakeOldest(oppositeQueue, key);
    if (partner != nullptr) {
        partner->Matched = 1;
        // Signalled under the lock: a partner whose wait has just ended for
        // another reason re-enters the lock to look at Matched, and must find
        // the signal already given when it does.
        SignalEvent(partner->WakeEvent);
        LeaveLock(&Module.QueueLock);
        return STATUS_SUCCESS;
    }

    KeyedWaitBlock self;
    self.Next = nullptr;
    self.Key = key;
    self.WakeEvent = event;
    self.Matched = 0;
    Append(ownQueue, &self);
    LeaveLock(&Module.QueueLock);

    const uint32_t result = BlockOnWakeEvent(event, interval, alertable, markSlot);
    if (result == WAIT_OBJECT_0) {
        return STATUS_SUCCESS;  // the partner has already unlinked the block
    }

    NTSTATUS status = STATUS_SUCCESS;
    EnterLock(&Module.QueueLock);
    if (self.Matched != 0) {
        // The wait ended by timeout, APC or failure, but a partner took the
        // block before the lock was retaken. The pairing stands. The partner
        // signalled before it left the lock, so this wait returns at once and
        // leaves the event non-signalled for the thread's next call.
        ConsumeSignal(event);
    } else {
        Withdraw(ownQueue, &self);
        status = StatusOfUnpairedWait(result);
    }
    CheckQueues();
    LeaveLock(&Module.QueueLock);
    return status;
}

NTSTATUS RendezvousOnKey(KeyedWaitBlock** ownQueue, KeyedWaitBlock** oppositeQueue, uintptr_t key,
                         uint8_t alertable, const LARGE_INTEGER* timeout)
{
    const uint32_t interval = TimeoutToMilliseconds(timeout);

    // A call made by an APC inside this thread's own alertable wait must not
    // share the thread's wake event: a partner of the interrupted call may
    // signal it at any moment, and the interrupted call must still find that
    // signal when it resumes. The nested call gets an event of its own for its
    // length instead, so neither call can consume the other's wake-up and both
    // blocks stay in their queues. It is the rare path; the ordinary one
    // reuses the thread's event and allocates nothing.
    const bool nested = (reinterpret_cast<uintptr_t>(GetThreadSlotValue(Module.WakeEventSlot)) &
                         WakeEventInAlertableWait) != 0;
    const HANDLE event = nested ? CreateAutoResetEvent() : GetThreadWakeEvent();
    if (event == nullptr) {
        return STATUS_NO_MEMORY;
    }

    const bool canBeInterrupted = alertable != 0;
    const NTSTATUS status = MeetOrBlock(ownQueue, oppositeQueue, key, canBeInterrupted, interval, event,
                                        canBeInterrupted && !nested);
    if (nested) {
        CloseEvent(event);
    }
    return status;
}
