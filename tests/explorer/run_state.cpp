// SPDX-License-Identifier: MIT
// The state of the schedule being run (run_state.h): its bookkeeping, which
// learns from the queues at each scheduling point what the step before did,
// and the names and lookups the scheduler, the checks and the reduction
// self-check share.
#include "run_state.h"

// Works out what each step did by comparing the queues before and after it, since nothing here is
// told of a match or a withdrawal directly. ResetRun starts a schedule; then BeginStep comes
// before a step and LearnStep after it, which swaps the two snapshots, reads the queues and
// attributes each block that went or came to a call. The conclusions are stored in Run.Calls and
// Run.Threads, and later steps build on them, so no step may be left out. The lookups at the end
// read Run, World and Module and change nothing.
RunState Run;

namespace {

// Reads both queues into `now`, each as far as it can be followed.
void TakeSnapshot(Snapshot& now)
{
    now.Count = 0;
    now.BrokenQueue = -1;
    now.BadLink = 0;
    now.Heads[QueueOfWaiters] = reinterpret_cast<uintptr_t>(Module.WaiterQueue);
    now.Heads[QueueOfReleasers] = reinterpret_cast<uintptr_t>(Module.ReleaserQueue);
    for (int queue = 0; queue < 2; ++queue) {
        for (const KeyedWaitBlock* block = reinterpret_cast<const KeyedWaitBlock*>(now.Heads[queue]); block != nullptr;
             block = block->Next) {
            // Tested only when there is another block to store: 32 blocks that end in null are
            // fine, a 33rd marks the queue broken. This also ends the walk on a cycle.
            if (now.Count == MaxQueued) {
                now.BrokenQueue = queue;
                return;
            }
            // Must come before the block is copied or its Next read, as a bad link may point
            // anywhere.
            if (reinterpret_cast<uintptr_t>(block) % alignof(KeyedWaitBlock) != 0 ||
                StackOwner(block) == ModelNoThread) {
                now.BrokenQueue = queue;
                now.BadLink = reinterpret_cast<uintptr_t>(block);
                return;
            }
            now.Blocks[now.Count++] = {reinterpret_cast<uintptr_t>(block), *block, queue};
        }
    }
}

// What made the block at Run.Last->Blocks[index] leave the queues in `ran`'s
// step; a match records the two calls as partners unless either had one
// already.
BlockLeft LearnBlockLeft(int ran, int index)
{
    BlockLeft left{};
    left.Index = index;
    // Finds only calls not yet done, so a block whose call has already returned counts as
    // OfNoCall.
    left.Owner = CallWithBlock(Run.Last->Blocks[index].Address);
    left.Matcher = NoCall;
    const int actor = ran > 0 ? Innermost(ran) : NoCall;
    // The order of these cases matters. NoCall has to be ruled out before Owner indexes Run.Calls,
    // and the detach has to come before the comparison with actor: the ending thread's calls are
    // still active then, and its detach would pass for a withdrawal or a match.
    if (left.Owner == NoCall) {
        left.How = Departure::OfNoCall;
    } else if (Run.Calls[left.Owner].Abandoned) {
        left.How = Departure::OfEndedThread;
    } else if (ran > 0 && Run.Threads[ran].EndingInApc) {
        left.How = Departure::InDetach;
        Note("T%d's thread detach withdraws the block of %s", ran, NameOfCall(left.Owner).c_str());
    } else if (actor == left.Owner) {
        left.How = Departure::Withdrawn;
        Note("%s withdraws its block", NameOfCall(left.Owner).c_str());
    } else if (actor == NoCall) {
        left.How = Departure::OutsideCall;
    } else {
        left.How = Departure::Matched;
        left.Matcher = actor;
        CallRecord& matcher = Run.Calls[actor];
        CallRecord& matched = Run.Calls[left.Owner];
        // Read before either Partner is written. If call 3 already has partner 1 and call 5 takes
        // its block again, the first pair stays and 5 gets no partner.
        left.AlreadyMatched = matcher.Partner != NoCall || matched.Partner != NoCall;
        if (!left.AlreadyMatched) {
            matcher.Partner = left.Owner;
            matched.Partner = actor;
            matcher.MatchedAt = matched.MatchedAt = Run.Point;
        }
        // Set even when no pair was recorded: taking the block is what makes the signal due.
        Run.Threads[ran].PendingSignal = left.Owner;
        Note("%s takes the block of %s", NameOfCall(actor).c_str(), NameOfCall(left.Owner).c_str());
    }
    return left;
}

// Who queued the block at Run.Now->Blocks[index] in `ran`'s step: the call in
// progress there, whose block it is from now on if it is its first.
BlockJoined LearnBlockJoined(int ran, int index)
{
    BlockJoined joined{};
    joined.Index = index;
    joined.Call = ran > 0 ? Innermost(ran) : NoCall;
    joined.InDetach = ran > 0 && Run.Threads[ran].EndingInApc;
    if (joined.Call == NoCall || joined.InDetach) {
        return joined;
    }
    CallRecord& call = Run.Calls[joined.Call];
    // A second block does not replace the first in call.Block, so CallWithBlock goes on finding
    // the call by its first address only.
    joined.Again = call.Block != 0;
    if (!joined.Again) {
        call.Block = Run.Now->Blocks[index].Address;
    }
    Note("%s queues its block in %s", NameOfCall(joined.Call).c_str(), NameOfQueue(Run.Now->Blocks[index].Queue));
    return joined;
}

}  // namespace

void ResetRun()
{
    Run.CallCount = 0;
    for (ThreadRecord& record : Run.Threads) {
        record = {};
    }
    Run.Now = &Run.Snapshots[0];
    Run.Now->Count = 0;
    Run.Now->Heads[0] = Run.Now->Heads[1] = 0;
    Run.Now->BrokenQueue = -1;
    // Both pointers name the same empty snapshot until the first LearnStep moves Now to the other
    // one, so blocks found then count as joined.
    Run.Last = Run.Now;
    Run.Changes.LeftCount = Run.Changes.JoinedCount = 0;
    Run.Stuck = false;
    Run.Point = 0;
}

void BeginStep(int thread)
{
    const ModelThread& model = World.Threads[thread];
    // Needs the thread's state from before the step, as running it changes Op; a thread about to
    // do anything else keeps its debt.
    if (model.State == ModelThreadState::Ready && model.Op == ModelOp::SignalEvent) {
        Run.Threads[thread].PendingSignal = NoCall;
    }
}

void LearnStep(int ran)
{
    ++Run.Point;
    Run.Last = Run.Now;
    Run.Now = Run.Last == &Run.Snapshots[0] ? &Run.Snapshots[1] : &Run.Snapshots[0];
    TakeSnapshot(*Run.Now);
    StepChanges& changes = Run.Changes;
    changes.LeftCount = changes.JoinedCount = 0;
    // A broken snapshot holds only the blocks up to the break, so comparing it would report the
    // rest as having left.
    if (Run.Now->BrokenQueue >= 0) {
        return;
    }
    for (int index = 0; index < Run.Last->Count; ++index) {
        // Blocks are matched by address alone: one that is unlinked and queued again within a
        // single step shows as no change.
        if (FindBlock(*Run.Now, Run.Last->Blocks[index].Address) == nullptr) {
            changes.Left[changes.LeftCount++] = LearnBlockLeft(ran, index);
        }
    }
    for (int index = 0; index < Run.Now->Count; ++index) {
        if (FindBlock(*Run.Last, Run.Now->Blocks[index].Address) == nullptr) {
            changes.Joined[changes.JoinedCount++] = LearnBlockJoined(ran, index);
        }
    }
}

const char* StatusName(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_TIMEOUT: return "STATUS_TIMEOUT";
    case STATUS_USER_APC: return "STATUS_USER_APC";
    case STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
    case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
    default: return "an unknown status";
    }
}

const ThreadPlan& PlanOfThread(int thread)
{
    // Scenario threads are numbered from 1, their plans from 0: T1 has Threads[0].
    return Run.Plan->Threads[static_cast<size_t>(thread - 1)];
}

int Innermost(int thread)
{
    const ThreadRecord& record = Run.Threads[thread];
    return record.ActiveCount == 0 ? NoCall : record.Active[record.ActiveCount - 1];
}

std::string NameOfCall(int call)
{
    if (call == NoCall) {
        return "no call";
    }
    const CallRecord& record = Run.Calls[call];
    return "T" + std::to_string(record.Thread) + "'s " + DescribeCall(*record.Plan) +
           (record.Interrupted != NoCall ? " (in an APC)" : "");
}

std::string NameOfEvent(HANDLE event)
{
    const int index = ModelEventIndex(event);
    if (index < 0) {
        return "an unknown handle";
    }
    return "E" + std::to_string(index) + " (T" + std::to_string(World.Events[index].Owner) + "'s)";
}

const char* NameOfQueue(int queue)
{
    return queue == QueueOfWaiters ? "WaiterQueue" : "ReleaserQueue";
}

int CallWithBlock(uintptr_t address)
{
    for (int call = 0; call < Run.CallCount; ++call) {
        // Done calls are skipped because a later call may reuse the same stack address. Abandoned
        // calls are never Done, so they are still found, which LearnBlockLeft needs to tell
        // OfEndedThread.
        if (!Run.Calls[call].Done && Run.Calls[call].Block == address) {
            return call;
        }
    }
    return NoCall;
}

const QueuedBlock* FindBlock(const Snapshot& snapshot, uintptr_t address)
{
    for (int index = 0; index < snapshot.Count; ++index) {
        if (snapshot.Blocks[index].Address == address) {
            return &snapshot.Blocks[index];
        }
    }
    return nullptr;
}

int StackOwner(const KeyedWaitBlock* block)
{
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        // Tests the first and the last byte of the block, so one that starts on a stack but runs
        // past its end has no owner.
        if (ModelOnStackOf(thread, block) && ModelOnStackOf(thread, reinterpret_cast<const char*>(block + 1) - 1)) {
            return thread;
        }
    }
    return ModelNoThread;
}

ModelLock* QueueLockState()
{
    return ModelLockOf(&Module.QueueLock);
}

bool AllThreadsEnded()
{
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        if (World.Threads[thread].State != ModelThreadState::Finished) {
            return false;
        }
    }
    return true;
}
