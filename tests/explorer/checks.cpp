// SPDX-License-Identifier: MIT
// The checks: what a correct schedule is. Each check below is one function,
// its rule in its comment, under the heading of when it runs; the three entry
// points run them at every scheduling point (CheckPoint), as each call
// returns (CheckReturn) and when no choice is left (FinalChecks). The first
// finding ends the schedule.
//
// They judge and change nothing (but CheckProcessDetach, which delivers the
// process detach it judges): what the calls did (their blocks, their
// matches, the signals partners owe) the run state has worked out before
// they run (LearnStep).
#include "dll_main.h"
#include "run_state.h"

namespace {

// ---- Snapshots of the queues ----

// Both queues are finite lists (no cycle) of aligned blocks, each on the
// stack of a scenario thread.
bool CheckQueueLinks(const Snapshot& now)
{
    if (now.BrokenQueue < 0) {
        return true;
    }
    if (now.BadLink == 0) {
        Report("%s does not end: its links form a cycle", NameOfQueue(now.BrokenQueue));
    } else {
        Report("%s links to %p, which is no block in a live call frame", NameOfQueue(now.BrokenQueue),
               reinterpret_cast<const void*>(now.BadLink));
    }
    return false;
}

bool SameBlock(const QueuedBlock& one, const QueuedBlock& other)
{
    return one.Address == other.Address && one.Queue == other.Queue && one.Fields.Next == other.Fields.Next &&
           one.Fields.Key == other.Fields.Key && one.Fields.WakeEvent == other.Fields.WakeEvent &&
           one.Fields.Matched == other.Fields.Matched;
}

int QueueOfSide(Side side)
{
    return side == Side::Wait ? QueueOfWaiters : QueueOfReleasers;
}

bool EventNamedByQueuedBlock(const Snapshot& now, HANDLE event)
{
    for (int index = 0; index < now.Count; ++index) {
        if (now.Blocks[index].Fields.WakeEvent == event) {
            return true;
        }
    }
    return false;
}

// ---- At every scheduling point ----

// A block has left the queues during `ran`'s last step: its owner withdrew
// it, or the detach of its thread ending in an APC did, or `ran` matched it
// as a partner: a call in progress of the other kind on the same key,
// neither of them matched before, matching the oldest block on that key.
// Never once its thread has ended.
void CheckBlockLeft(int ran, const BlockLeft& left)
{
    const QueuedBlock& block = Run.Last->Blocks[left.Index];
    switch (left.How) {
    case Departure::OfNoCall: Report("a block of no call in progress left a queue"); return;
    case Departure::OfEndedThread:
        Report("T%d unlinked the block of %s, whose thread has ended: it touches a frame that is gone", ran,
               NameOfCall(left.Owner).c_str());
        return;
    case Departure::InDetach:
        if (Run.Calls[left.Owner].Thread != ran) {
            Report("T%d's thread detach unlinked the block of %s, a call of another thread", ran,
                   NameOfCall(left.Owner).c_str());
        }
        return;
    case Departure::Withdrawn: return;
    case Departure::OutsideCall:
        Report("T%d unlinked the block of %s outside any call", ran, NameOfCall(left.Owner).c_str());
        return;
    case Departure::Matched: break;
    }
    const CallPlan& matcher = *Run.Calls[left.Matcher].Plan;
    const CallPlan& matched = *Run.Calls[left.Owner].Plan;
    if (matcher.CallSide == matched.CallSide || matcher.Key != matched.Key) {
        Report("%s took the block of %s, which is not its partner", NameOfCall(left.Matcher).c_str(),
               NameOfCall(left.Owner).c_str());
        return;
    }
    if (left.AlreadyMatched) {
        Report("%s took the block of %s, but one of them was already paired", NameOfCall(left.Matcher).c_str(),
               NameOfCall(left.Owner).c_str());
        return;
    }
    for (int index = 0; index < left.Index; ++index) {
        const QueuedBlock& earlier = Run.Last->Blocks[index];
        if (earlier.Queue == block.Queue && earlier.Fields.Key == block.Fields.Key) {
            Report("%s took the block of %s, passing over an older one with the same key",
                   NameOfCall(left.Matcher).c_str(), NameOfCall(left.Owner).c_str());
            return;
        }
    }
}

// A block has joined a queue during `ran`'s last step: the call in progress
// there queues it once, from its own frame, in its kind's queue, at the tail.
void CheckBlockJoined(int ran, const Snapshot& now, const BlockJoined& joined)
{
    const QueuedBlock& block = now.Blocks[joined.Index];
    if (joined.InDetach) {
        Report("T%d queued a block in its thread detach", ran);
    } else if (joined.Call == NoCall) {
        Report("T%d queued a block outside any call", ran);
    } else if (joined.Again) {
        Report("%s queued a block a second time", NameOfCall(joined.Call).c_str());
    } else if (StackOwner(reinterpret_cast<const KeyedWaitBlock*>(block.Address)) != ran) {
        Report("%s queued a block that is not in its own frame", NameOfCall(joined.Call).c_str());
    } else if (block.Queue != QueueOfSide(Run.Calls[joined.Call].Plan->CallSide)) {
        Report("%s queued its block in the other kind's queue", NameOfCall(joined.Call).c_str());
    } else if (joined.Index + 1 < now.Count && now.Blocks[joined.Index + 1].Queue == block.Queue) {
        Report("%s queued its block ahead of older blocks, not at the tail", NameOfCall(joined.Call).c_str());
    }
}

// Blocks that stay queued keep their order.
void CheckOrderKept(const Snapshot& now)
{
    for (int queue = 0; queue < 2; ++queue) {
        int next = 0;
        for (int index = 0; index < Run.Last->Count; ++index) {
            const QueuedBlock& old = Run.Last->Blocks[index];
            if (old.Queue != queue || FindBlock(now, old.Address) == nullptr) {
                continue;
            }
            while (next < now.Count &&
                   (now.Blocks[next].Queue != queue || FindBlock(*Run.Last, now.Blocks[next].Address) == nullptr)) {
                ++next;
            }
            if (next == now.Count || now.Blocks[next].Address != old.Address) {
                Report("the blocks of a queue changed order");
                return;
            }
            ++next;
        }
    }
}

// The queues change only while the thread that ran holds QueueLock, and a
// block that stays queued keeps its queue, key, wake event and Matched; then
// each block that left, each that joined, and the order of those that stayed.
void CheckQueueChanges(int ran, const Snapshot& now)
{
    bool changed = now.Count != Run.Last->Count || now.Heads[0] != Run.Last->Heads[0] ||
                   now.Heads[1] != Run.Last->Heads[1];
    for (int index = 0; !changed && index < now.Count; ++index) {
        changed = !SameBlock(now.Blocks[index], Run.Last->Blocks[index]);
    }
    if (!changed) {
        return;
    }
    if (ran <= 0 || QueueLockState()->Owner != ran) {
        Report("the queues changed while T%d ran without holding QueueLock", ran);
        return;
    }
    int left = 0;
    for (int index = 0; index < Run.Last->Count; ++index) {
        const QueuedBlock& old = Run.Last->Blocks[index];
        const QueuedBlock* still = FindBlock(now, old.Address);
        if (still == nullptr) {
            CheckBlockLeft(ran, Run.Changes.Left[left++]);
        } else if (still->Queue != old.Queue || still->Fields.Key != old.Fields.Key ||
                   still->Fields.WakeEvent != old.Fields.WakeEvent || still->Fields.Matched != old.Fields.Matched) {
            Report("a block changed while queued");
        }
    }
    for (int index = 0; index < Run.Changes.JoinedCount; ++index) {
        CheckBlockJoined(ran, now, Run.Changes.Joined[index]);
    }
    CheckOrderKept(now);
}

// Each queued block belongs to a call in progress, is unmatched, carries its
// owner's key and an open, non-signalled wake event of its owner's thread; no
// block is queued twice and no key is in both queues.
void CheckQueuedBlocks(const Snapshot& now)
{
    for (int index = 0; index < now.Count && !Account.Found; ++index) {
        const QueuedBlock& block = now.Blocks[index];
        const int owner = CallWithBlock(block.Address);
        if (owner == NoCall) {
            Report("a queued block belongs to no call in progress (a call returned and left it queued)");
            return;
        }
        const CallRecord& call = Run.Calls[owner];
        const ModelEvent* event = ModelEventOf(block.Fields.WakeEvent);
        if (block.Fields.Matched != 0) {
            Report("the block of %s is queued but marked taken", NameOfCall(owner).c_str());
        } else if (block.Fields.Key != KeyValue(call.Plan->Key)) {
            Report("the block of %s carries the wrong key", NameOfCall(owner).c_str());
        } else if (event == nullptr || !event->Open || event->Owner != call.Thread) {
            Report("the block of %s names %s, which is not an open event of its thread", NameOfCall(owner).c_str(),
                   NameOfEvent(block.Fields.WakeEvent).c_str());
        } else if (event->Signalled) {
            Report("the block of %s is queued but its wake event is signalled", NameOfCall(owner).c_str());
        }
        for (int other = 0; other < index; ++other) {
            if (now.Blocks[other].Address == block.Address) {
                Report("the block of %s is queued twice", NameOfCall(owner).c_str());
            } else if (now.Blocks[other].Queue != block.Queue && now.Blocks[other].Fields.Key == block.Fields.Key) {
                Report("key %c is blocked in both queues at once: %s and %s", KeyLetter(call.Plan->Key),
                       NameOfCall(CallWithBlock(now.Blocks[other].Address)).c_str(), NameOfCall(owner).c_str());
            }
        }
    }
}

// No thread is blocked in a wait while holding QueueLock; a thread outside
// any wait or release has no signalled wake event and no mark of an alertable
// wait in its slot value.
void CheckThreads()
{
    const ModelLock* lock = QueueLockState();
    for (int thread = 1; thread < World.ThreadCount && !Account.Found; ++thread) {
        const ModelThread& model = World.Threads[thread];
        if (model.State == ModelThreadState::Blocked && lock->Owner == thread) {
            Report("T%d is blocked in a wait while holding QueueLock", thread);
        }
        if (Run.Threads[thread].ActiveCount != 0 || model.SlotValue == nullptr) {
            continue;
        }
        // A mark here names a record whose call has returned: report it
        // without following it.
        if (SlotValueMarksCall(model.SlotValue)) {
            Report("T%d is outside any wait or release, but its slot value still marks an alertable wait", thread);
            continue;
        }
        const ModelEvent* event = ModelEventOf(model.SlotValue);
        if (event != nullptr && event->Open && event->Signalled) {
            Report("T%d is outside any wait or release, but its wake event is signalled: a wake-up was left behind",
                   thread);
        }
    }
}

// The operation `ran` has stopped before, by kind.

// SetEvent: only under QueueLock, by a partner that matched a block, to that
// block's event, after marking it Matched, and never to an event that already
// holds a wake-up (one of the two would be lost).
void CheckSignal(int ran)
{
    const ModelThread& model = World.Threads[ran];
    const ModelEvent* event = ModelEventOf(model.OpEvent);
    const int matched = Run.Threads[ran].PendingSignal;
    if (QueueLockState()->Owner != ran) {
        Report("T%d signals %s outside QueueLock", ran, NameOfEvent(model.OpEvent).c_str());
    } else if (matched == NoCall) {
        Report("T%d signals %s without having taken a block", ran, NameOfEvent(model.OpEvent).c_str());
    } else {
        const KeyedWaitBlock* block = reinterpret_cast<const KeyedWaitBlock*>(Run.Calls[matched].Block);
        if (block == nullptr) {
            Report("T%d signals the partner %s, which has no block", ran, NameOfCall(matched).c_str());
        } else if (block->Matched != 1) {
            Report("T%d signals %s before marking its block taken", ran, NameOfCall(matched).c_str());
        } else if (block->WakeEvent != model.OpEvent) {
            Report("T%d took the block of %s but signals %s", ran, NameOfCall(matched).c_str(),
                   NameOfEvent(model.OpEvent).c_str());
        } else if (event != nullptr && event->Signalled) {
            Report("T%d signals %s, which already holds a wake-up: one of them is lost", ran,
                   NameOfEvent(model.OpEvent).c_str());
        }
    }
}

// LeaveCriticalSection: not while a block it matched is still unsignalled.
void CheckLeaveLock(int ran)
{
    const int pending = Run.Threads[ran].PendingSignal;
    if (pending != NoCall) {
        Report("T%d leaves QueueLock after taking the block of %s without signalling it", ran,
               NameOfCall(pending).c_str());
    }
}

// A wait: only on the thread's own wake event, and not under QueueLock unless
// that event is signalled.
void CheckWait(int ran)
{
    const ModelThread& model = World.Threads[ran];
    const ModelEvent* event = ModelEventOf(model.OpEvent);
    if (event != nullptr && event->Owner != ran) {
        Report("T%d waits on %s, another thread's wake event", ran, NameOfEvent(model.OpEvent).c_str());
    } else if (QueueLockState()->Owner == ran && event != nullptr && !event->Signalled) {
        Report("T%d waits for its wake event while holding QueueLock", ran);
    }
}

// The consuming wait: only on the thread's own wake event, and only when it
// holds the wake-up to consume (else it would block, perhaps under the lock).
void CheckConsumingWait(int ran)
{
    const ModelThread& model = World.Threads[ran];
    const ModelEvent* event = ModelEventOf(model.OpEvent);
    if (event != nullptr && event->Owner != ran) {
        Report("T%d waits on %s, another thread's wake event", ran, NameOfEvent(model.OpEvent).c_str());
    } else if (event != nullptr && !event->Signalled) {
        Report("T%d's consuming wait finds no wake-up to consume: it would block%s", ran,
               QueueLockState()->Owner == ran ? " while holding QueueLock" : "");
    }
}

// In the detach of `ran` ending in an APC: `event` is that of a call of its
// still in progress whose block a partner matched. Its wake-up is never to be
// consumed: the call never returns.
bool HoldsWakeUpOfEndingCall(int ran, HANDLE event)
{
    const ThreadRecord& record = Run.Threads[ran];
    if (!record.EndingInApc) {
        return false;
    }
    for (int level = 0; level < record.ActiveCount; ++level) {
        const CallRecord& call = Run.Calls[record.Active[level]];
        if (call.Partner != NoCall && call.Block != 0 &&
            reinterpret_cast<const KeyedWaitBlock*>(call.Block)->WakeEvent == event) {
            return true;
        }
    }
    return false;
}

// CloseHandle: never on an event that holds a wake-up (but that of a call
// its thread's end abandons), that a queued block names, or that a thread is
// blocked on.
void CheckClose(int ran, const Snapshot& now)
{
    const ModelThread& model = World.Threads[ran];
    const ModelEvent* event = ModelEventOf(model.OpEvent);
    if (event != nullptr && event->Signalled && !HoldsWakeUpOfEndingCall(ran, model.OpEvent)) {
        Report("T%d closes %s while it still holds a wake-up", ran, NameOfEvent(model.OpEvent).c_str());
        return;
    }
    if (EventNamedByQueuedBlock(now, model.OpEvent)) {
        Report("T%d closes %s while a queued block names it", ran, NameOfEvent(model.OpEvent).c_str());
        return;
    }
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        if (World.Threads[thread].State == ModelThreadState::Blocked &&
            World.Threads[thread].WaitEvent == model.OpEvent) {
            Report("T%d closes %s while T%d is blocked in a wait on it", ran, NameOfEvent(model.OpEvent).c_str(),
                   thread);
            return;
        }
    }
}

// `ran` has stopped before its next operation: checks what it is about to do.
void CheckNextOperation(int ran, const Snapshot& now)
{
    const ModelThread& model = World.Threads[ran];
    if (model.State != ModelThreadState::Ready) {
        return;
    }
    switch (model.Op) {
    case ModelOp::SignalEvent: return CheckSignal(ran);
    case ModelOp::LeaveLock: return CheckLeaveLock(ran);
    case ModelOp::WaitForEvent: return CheckWait(ran);
    case ModelOp::ConsumeSignal: return CheckConsumingWait(ran);
    case ModelOp::CloseEvent: return CheckClose(ran, now);
    default: return;
    }
}

// ---- When no choice is left ----

// No thread holds QueueLock.
bool CheckLockFree()
{
    const ModelLock* lock = QueueLockState();
    if (lock->Owner != ModelNoThread) {
        Report("T%d holds QueueLock at the end", lock->Owner);
        return false;
    }
    return true;
}

// Each thread that ended closed its wake event and cleared its slot value;
// each that did not is blocked in its own wait (not on the lock, not in a
// consuming wait) with its block queued, waiting for a partner that never
// came.
bool CheckThreadsAtEnd()
{
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        const ModelThread& model = World.Threads[thread];
        if (model.State == ModelThreadState::Finished) {
            if (model.SlotValue != nullptr) {
                Report("T%d ended without its wake event closed and its slot value cleared", thread);
                return false;
            }
            continue;
        }
        const int call = Innermost(thread);
        if (model.State != ModelThreadState::Blocked || model.WaitConsumes) {
            Report("T%d can never go on: stopped at %s (a deadlock)", thread, ModelOpName(model.Op));
            return false;
        }
        if (call == NoCall || Run.Calls[call].Block == 0 || FindBlock(*Run.Now, Run.Calls[call].Block) == nullptr) {
            Report("%s is blocked for good, and no partner can take it: its block is in no queue",
                   NameOfCall(call).c_str());
            return false;
        }
    }
    return true;
}

// No block in either queue lies in the frame of a thread that has ended.
bool CheckNoBlockOfEndedThread()
{
    for (int index = 0; index < Run.Now->Count; ++index) {
        const QueuedBlock& block = Run.Now->Blocks[index];
        const int thread = StackOwner(reinterpret_cast<const KeyedWaitBlock*>(block.Address));
        if (thread > ModelMainThread && World.Threads[thread].State == ModelThreadState::Finished) {
            Report("the block of %s is still in %s, but T%d has ended%s",
                   NameOfCall(CallWithBlock(block.Address)).c_str(), NameOfQueue(block.Queue), thread,
                   Run.Threads[thread].EndedInApcAt >= 0 ? " (in an APC)" : "");
            return false;
        }
    }
    return true;
}

// The first event made and not yet closed whose owner `counts`, or -1.
template <typename OwnerTest>
int FirstOpenEvent(OwnerTest counts)
{
    for (int index = 0; index < ModelMaxEvents; ++index) {
        const ModelEvent& event = World.Events[index];
        if (event.Made && event.Open && counts(event.Owner)) {
            return index;
        }
    }
    return -1;
}

// No event made by a thread that has ended is open: its wake event, and the
// event of each nested call it made, whether the call returned or its thread
// ended inside it.
bool CheckNoEventOfEndedThread()
{
    const int index = FirstOpenEvent(
        [](int owner) { return owner != ModelMainThread && World.Threads[owner].State == ModelThreadState::Finished; });
    if (index < 0) {
        return true;
    }
    const int owner = World.Events[index].Owner;
    Report("E%d, made by T%d, is still open, but T%d has ended%s", index, owner, owner,
           Run.Threads[owner].EndedInApcAt >= 0 ? " (in an APC)" : "");
    return false;
}

// Every match joins two calls, each naming the other. A call that its
// thread's end abandoned never returned; if it was matched, a partner matched
// its block before the thread ended, and that partner, which returned,
// returned STATUS_SUCCESS. So the calls that returned STATUS_SUCCESS number twice the
// matches, less the matched calls that never returned: those abandoned, and
// those interrupted by an APC that is blocked for good.
bool CheckMatches()
{
    int matches = 0;
    int matchedUnreturned = 0;
    int successes = 0;
    for (int id = 0; id < Run.CallCount; ++id) {
        const CallRecord& call = Run.Calls[id];
        successes += call.Done && call.Status == STATUS_SUCCESS ? 1 : 0;
        if (call.Abandoned && call.Done) {
            Report("%s returned, but its thread ended inside it", NameOfCall(id).c_str());
            return false;
        }
        if (call.Partner == NoCall) {
            continue;
        }
        const CallRecord& partner = Run.Calls[call.Partner];
        if (partner.Partner != id) {
            Report("%s paired with %s, which paired with %s", NameOfCall(id).c_str(), NameOfCall(call.Partner).c_str(),
                   NameOfCall(partner.Partner).c_str());
            return false;
        }
        matches += id < call.Partner ? 1 : 0;
        matchedUnreturned += call.Done ? 0 : 1;
        if (!call.Abandoned) {
            continue;
        }
        if (call.MatchedAt >= Run.Threads[call.Thread].EndedInApcAt) {
            Report("%s was taken by %s after its thread ended", NameOfCall(id).c_str(),
                   NameOfCall(call.Partner).c_str());
            return false;
        }
        if (partner.Abandoned || !partner.Done || partner.Status != STATUS_SUCCESS) {
            Report("%s took the block of %s before its thread ended, but %s", NameOfCall(call.Partner).c_str(),
                   NameOfCall(id).c_str(),
                   partner.Done ? ("returned " + std::string(StatusName(partner.Status))).c_str() : "never returned");
            return false;
        }
    }
    if (successes != 2 * matches - matchedUnreturned) {
        Report("%d calls returned STATUS_SUCCESS, but %d pairings account for %d (%d paired calls never returned)",
               successes, matches, 2 * matches - matchedUnreturned, matchedUnreturned);
        return false;
    }
    return true;
}

// A signalled event at the end is allowed only as the pending wake-up of a
// call whose APC is blocked for good: it would be consumed on return.
bool SignalAwaitsInterruptedCall(int index)
{
    const int owner = World.Events[index].Owner;
    const ThreadRecord& record = Run.Threads[owner];
    for (int level = 0; level + 1 < record.ActiveCount; ++level) {
        const CallRecord& call = Run.Calls[record.Active[level]];
        if (call.Partner != NoCall && call.Block != 0 &&
            reinterpret_cast<const KeyedWaitBlock*>(call.Block)->WakeEvent == &World.Events[index]) {
            return true;
        }
    }
    return false;
}

// With a thread blocked for good: no open event is left signalled, but for
// the pending wake-up of a call whose APC is the one blocked.
bool CheckNoWakeUpLeft()
{
    for (int index = 0; index < ModelMaxEvents; ++index) {
        if (World.Events[index].Made && World.Events[index].Open && World.Events[index].Signalled &&
            !SignalAwaitsInterruptedCall(index)) {
            Report("E%d is left signalled at the end", index);
            return false;
        }
    }
    return true;
}

// Every event made by the main thread is closed (those of the threads that
// ended: CheckNoEventOfEndedThread, which runs first).
bool CheckEventsClosed()
{
    const int index = FirstOpenEvent([](int owner) { return owner == ModelMainThread; });
    if (index < 0) {
        return true;
    }
    Report("E%d, made by T%d, was never closed", index, ModelMainThread);
    return false;
}

// Once every thread has ended: both queues are empty.
bool CheckQueuesEmpty()
{
    if (Run.Now->Count != 0) {
        Report("the queues are not empty once every thread has ended");
        return false;
    }
    return true;
}

// Once every thread has ended: every call returned, but those abandoned as
// their thread ended inside them.
bool CheckEveryCallReturned()
{
    for (int call = 0; call < Run.CallCount; ++call) {
        if (!Run.Calls[call].Done && !Run.Calls[call].Abandoned) {
            Report("%s never returned", NameOfCall(call).c_str());
            return false;
        }
    }
    return true;
}

// Once every thread has ended: the loader's process detach succeeds, frees
// the thread-local slot and deletes QueueLock.
bool CheckProcessDetach()
{
    Log("the process detaches the module");
    if (DllMain(nullptr, DLL_PROCESS_DETACH, nullptr) == 0) {
        Report("DllMain refused the process detach");
    } else if (World.SlotAllocated) {
        Report("the process detach did not free the thread-local slot");
    } else if (QueueLockState()->State != ModelLockDeleted) {
        Report("the process detach did not delete QueueLock");
    } else {
        return true;
    }
    return false;
}

}  // namespace

void CheckPoint(int ran)
{
    const Snapshot& now = *Run.Now;
    if (!CheckQueueLinks(now)) {
        return;
    }
    CheckQueueChanges(ran, now);
    if (!Account.Found) {
        CheckQueuedBlocks(now);
    }
    if (!Account.Found) {
        CheckThreads();
    }
    if (!Account.Found && ran > 0) {
        CheckNextOperation(ran, now);
    }
}

// Its status is one the scenario can produce, and STATUS_SUCCESS exactly when
// the call was matched; STATUS_NO_MEMORY only before it queued a block.
void CheckReturn(int id)
{
    const CallRecord& call = Run.Calls[id];
    const CallPlan& plan = *call.Plan;
    const NTSTATUS status = call.Status;
    const bool possible = status == STATUS_SUCCESS || (status == STATUS_TIMEOUT && plan.Timeout != TimeoutKind::None) ||
                          (status == STATUS_USER_APC && plan.Alertable && !PlanOfThread(call.Thread).Apcs.empty()) ||
                          (status == STATUS_UNSUCCESSFUL && plan.WaitMayFail) ||
                          (status == STATUS_NO_MEMORY && PlanOfThread(call.Thread).CreateMayFail);
    if (!possible) {
        Report("%s returned %s (0x%lX), which this scenario cannot produce", NameOfCall(id).c_str(), StatusName(status),
               static_cast<unsigned long>(status));
    } else if (status == STATUS_SUCCESS && call.Partner == NoCall) {
        Report("%s returned STATUS_SUCCESS without pairing with any call", NameOfCall(id).c_str());
    } else if (status != STATUS_SUCCESS && call.Partner != NoCall) {
        Report("%s paired with %s but returned %s", NameOfCall(id).c_str(), NameOfCall(call.Partner).c_str(),
               StatusName(status));
    } else if (status == STATUS_NO_MEMORY && call.Block != 0) {
        Report("%s returned STATUS_NO_MEMORY after queueing a block", NameOfCall(id).c_str());
    }
}

void FinalChecks()
{
    if (!CheckLockFree() || !CheckThreadsAtEnd() || !CheckNoBlockOfEndedThread() || !CheckNoEventOfEndedThread() ||
        !CheckMatches()) {
        return;
    }
    if (Run.Stuck) {
        if (CheckNoWakeUpLeft()) {
            CheckEventsClosed();
        }
        return;
    }
    if (CheckQueuesEmpty() && CheckEveryCallReturned() && CheckProcessDetach()) {
        CheckEventsClosed();
    }
}
