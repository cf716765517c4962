// The controller. It runs each schedule from a fresh world, choosing at every
// scheduling point, and checks as it goes:
//  - at every point: the queues are sound lists of live, unmatched blocks in
//    their owners' frames, in arrival order, no key in both; they change only
//    while the thread that ran holds QueueLock; a block leaves them only by
//    its owner's withdrawal or a partner's taking (the oldest on its key, of
//    the other kind), which is followed by SetEvent on that block's event,
//    still under the lock; no thread waits holding the lock, or on another
//    thread's event; a thread outside any call has no signalled wake event;
//  - as each call returns: its status is one the scenario allows, and it is
//    STATUS_SUCCESS exactly when the call was paired;
//  - at the end: queues empty and every event closed once all threads are
//    done, or else each thread still blocked is queued and waiting for a
//    partner that never came; then the process detach.
#include "explorer.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "model_world.h"
#include "module_state.h"
#include "nt_status.h"
#include "rendezvous.h"
#include "tesmo.h"

namespace {

constexpr int MaxCalls = 64;
constexpr int MaxNesting = 4;
constexpr int MaxQueued = 32;
constexpr int64_t FiniteTimeoutUnits = -5 * 10000;  // 5 ms
constexpr int NoCall = -1;
constexpr int QueueOfWaiters = 0;
constexpr int QueueOfReleasers = 1;

// One wait or release made in the schedule being run.
struct CallRecord {
    const CallPlan* Plan;
    int Thread;
    int Ordinal;      // its place among the calls of its thread
    int Interrupted;  // the call whose wait the APC making this call interrupted
    bool Done;
    NTSTATUS Status;
    int Partner;        // the call it paired with
    uintptr_t Block;    // its block, once it has been queued
};

struct ThreadRecord {
    int Active[MaxNesting];  // calls in progress, outermost first
    int ActiveCount;
    int ApcsDelivered;
    int PendingSignal;  // the call whose block it took and has not yet signalled
    int CallsMade;
};

// A queued block as seen at one scheduling point.
struct QueuedBlock {
    uintptr_t Address;
    KeyedWaitBlock Fields;
    int Queue;
};

struct Snapshot {
    QueuedBlock Blocks[MaxQueued];
    int Count;
    uintptr_t Heads[2];
};

// What a scheduling option touches that another thread's option may also
// touch. Options of different threads that touch different objects commute:
// the queues are touched only under QueueLock (the checks below catch a write
// made without it), and everything else a step does is private to its thread.
struct Footprint {
    enum : uint8_t { Nothing, Lock, Event } Kind;
    const void* Object;
};

// One option at a scheduling point: run a thread, or end its wait.
struct Option {
    int Thread;
    ModelWake Wake;  // None: run the thread; else end its wait this way
    bool Preempts;
    Footprint Touches;
};

constexpr int MaxOptions = 3 * ModelMaxThreads;

struct SleepSet {
    Option Members[MaxOptions];
    int Count;
};

struct Choice {
    int Count;  // -1 while replaying a trace given from outside
    int Taken;
    // At scheduling points explored with reduction: the options, and those
    // asleep on arrival (already covered by an equivalent schedule).
    bool Scheduling;
    Option Options[MaxOptions];
    SleepSet Asleep;
};

// Everything about the schedule being run.
struct ScheduleState {
    const Scenario* Plan;
    const ExploreOptions* Options;
    int PreemptionBound;
    CallRecord Calls[MaxCalls];
    int CallCount;
    ThreadRecord Threads[ModelMaxThreads];
    // The queues at the last scheduling point and at this one, alternately.
    Snapshot Snapshots[2];
    Snapshot* Last;
    bool Reduce;
    SleepSet Asleep;  // options asleep at the current state
    bool Found;
    bool Stuck;
    bool Pruned;  // ended where every option was asleep
    std::vector<uint64_t>* OutcomeHashes;
    std::set<std::string>* Outcomes;  // when searches are compared
    std::set<std::string>* States;
    std::string Finding;
    bool Logging;
    std::string Steps;
    int StepNumber;
};

ScheduleState Run;
std::vector<Choice> Path;
size_t Depth;

void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends one line of the readable schedule: prefix, then the formatted text.
void AppendStep(const char* prefix, const char* format, va_list arguments)
{
    char text[512];
    vsnprintf(text, sizeof text, format, arguments);
    Run.Steps += prefix;
    Run.Steps += text;
    Run.Steps += "\n";
}

void Report(const char* format, ...)
{
    if (Run.Found) {
        return;
    }
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    Run.Found = true;
    Run.Finding = text;
    if (Run.Logging) {
        Run.Steps += "  FINDING: " + Run.Finding + "\n";
    }
}

void Log(const char* format, ...)
{
    if (!Run.Logging) {
        return;
    }
    char number[16];
    snprintf(number, sizeof number, "%4d  ", ++Run.StepNumber);
    va_list arguments;
    va_start(arguments, format);
    AppendStep(number, format, arguments);
    va_end(arguments);
}

// An unnumbered line under the step before: what that step did to the queues.
void Note(const char* format, ...)
{
    if (!Run.Logging) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    AppendStep("            ", format, arguments);
    va_end(arguments);
}

// The choice at the next choice point of the schedule: replayed from Path
// while the prefix lasts, else the first option, recorded for backtracking.
int Choose(int count)
{
    if (count <= 1) {
        return 0;
    }
    if (Depth < Path.size()) {
        Choice& choice = Path[Depth++];
        if (choice.Count < 0) {
            choice.Count = count;
        }
        if (choice.Count != count || choice.Taken >= count) {
            Report("the schedule did not replay: choice %zu offers %d options, the trace expects %d (took %d)",
                   Depth - 1, count, choice.Count, choice.Taken);
            choice.Taken = 0;
            choice.Count = count;
        }
        return choice.Taken;
    }
    Path.emplace_back();
    Choice& choice = Path.back();
    choice.Count = count;
    choice.Taken = 0;
    choice.Scheduling = false;
    choice.Asleep.Count = 0;
    ++Depth;
    return 0;
}

void CopySleepSet(const SleepSet& from, SleepSet& to)
{
    to.Count = from.Count;
    for (int index = 0; index < from.Count; ++index) {
        to.Members[index] = from.Members[index];
    }
}

bool SameOption(const Option& one, const Option& other)
{
    return one.Thread == other.Thread && one.Wake == other.Wake;
}

bool Asleep(const SleepSet& set, const Option& option)
{
    for (int index = 0; index < set.Count; ++index) {
        if (SameOption(set.Members[index], option)) {
            return true;
        }
    }
    return false;
}

bool Independent(const Option& one, const Option& other)
{
    return one.Thread != other.Thread &&
           (one.Touches.Kind == Footprint::Nothing || other.Touches.Kind == Footprint::Nothing ||
            one.Touches.Kind != other.Touches.Kind || one.Touches.Object != other.Touches.Object);
}

// The options asleep after taking options[taken] where `asleep` slept on
// arrival: those asleep, and the ones explored before it, that commute with it.
void SleepAfter(const SleepSet& asleep, const Option* options, int taken, SleepSet& next)
{
    next.Count = 0;
    for (int index = 0; index < asleep.Count; ++index) {
        if (Independent(asleep.Members[index], options[taken])) {
            next.Members[next.Count++] = asleep.Members[index];
        }
    }
    for (int index = 0; index < taken; ++index) {
        if (!Asleep(asleep, options[index]) && Independent(options[index], options[taken])) {
            next.Members[next.Count++] = options[index];
        }
    }
}

// The choice at a scheduling point. With reduction, options asleep are never
// taken; returns -1 if every option is (this schedule is covered by another).
int ChooseOption(const Option* options, int count)
{
    if (!Run.Reduce) {
        return Choose(count);
    }
    SleepSet arrived;
    CopySleepSet(Run.Asleep, arrived);
    int taken = 0;
    if (count == 1) {
        if (Asleep(arrived, options[0])) {
            return -1;
        }
    } else if (Depth < Path.size()) {
        taken = Choose(count);
    } else {
        while (taken < count && Asleep(arrived, options[taken])) {
            ++taken;
        }
        if (taken == count) {
            return -1;
        }
        Choose(count);
        Choice& choice = Path.back();
        choice.Taken = taken;
        choice.Scheduling = true;
        for (int index = 0; index < count; ++index) {
            choice.Options[index] = options[index];
        }
        CopySleepSet(arrived, choice.Asleep);
    }
    SleepAfter(arrived, options, taken, Run.Asleep);
    return taken;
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

bool ApcPending(int thread)
{
    return static_cast<size_t>(Run.Threads[thread].ApcsDelivered) < PlanOfThread(thread).Apcs.size();
}

bool InnermostWaitMayFail(int thread)
{
    const int call = Innermost(thread);
    return call != NoCall && Run.Calls[call].Plan->WaitMayFail;
}

ModelLock* QueueLockState()
{
    return ModelLockOf(&Module.QueueLock);
}

std::string NameOfEvent(HANDLE event)
{
    const int index = ModelEventIndex(event);
    if (index < 0) {
        return "an unknown handle";
    }
    return "E" + std::to_string(index) + " (T" + std::to_string(World.Events[index].Owner) + "'s)";
}

int CallWithBlock(uintptr_t address)
{
    for (int call = 0; call < Run.CallCount; ++call) {
        if (!Run.Calls[call].Done && Run.Calls[call].Block == address) {
            return call;
        }
    }
    return NoCall;
}

// ---- The calls a scenario makes, on its model threads ----

void CheckReturn(int id)
{
    const CallRecord& call = Run.Calls[id];
    const CallPlan& plan = *call.Plan;
    const NTSTATUS status = call.Status;
    const bool possible = status == STATUS_SUCCESS ||
                          (status == STATUS_TIMEOUT && plan.Timeout != TimeoutKind::None) ||
                          (status == STATUS_USER_APC && plan.Alertable && !PlanOfThread(call.Thread).Apcs.empty()) ||
                          (status == STATUS_UNSUCCESSFUL && plan.WaitMayFail) ||
                          (status == STATUS_NO_MEMORY && PlanOfThread(call.Thread).CreateMayFail);
    if (!possible) {
        Report("%s returned %s (0x%lX), which this scenario cannot produce", NameOfCall(id).c_str(),
               StatusName(status), static_cast<unsigned long>(status));
    } else if (status == STATUS_SUCCESS && call.Partner == NoCall) {
        Report("%s returned STATUS_SUCCESS without pairing with any call", NameOfCall(id).c_str());
    } else if (status != STATUS_SUCCESS && call.Partner != NoCall) {
        Report("%s paired with %s but returned %s", NameOfCall(id).c_str(), NameOfCall(call.Partner).c_str(),
               StatusName(status));
    } else if (status == STATUS_NO_MEMORY && call.Block != 0) {
        Report("%s returned STATUS_NO_MEMORY after queueing a block", NameOfCall(id).c_str());
    }
}

void MakeCall(int thread, const CallPlan& plan, int interrupted)
{
    ThreadRecord& record = Run.Threads[thread];
    if (Run.CallCount == MaxCalls || record.ActiveCount == MaxNesting) {
        Report("the scenario makes more calls than the explorer records");
        return;
    }
    const int id = Run.CallCount++;
    Run.Calls[id] = {&plan, thread, record.CallsMade++, interrupted, false, -1, NoCall, 0};
    record.Active[record.ActiveCount++] = id;
    if (Run.Logging) {
        Log("T%d calls %s%s", thread, DescribeCall(plan).c_str(), interrupted != NoCall ? " from the APC" : "");
    }

    int64_t units = plan.Timeout == TimeoutKind::Zero ? 0 : FiniteTimeoutUnits;
    // The module copies the timeout out whole: a 64-bit integer serves.
    PLARGE_INTEGER timeout = plan.Timeout == TimeoutKind::None ? nullptr : reinterpret_cast<PLARGE_INTEGER>(&units);
    const BOOLEAN alertable = plan.Alertable ? 1 : 0;
    PVOID key = reinterpret_cast<PVOID>(KeyValue(plan.Key));
    const NTSTATUS status = plan.CallSide == Side::Wait ? NtWaitForKeyedEvent(nullptr, key, alertable, timeout)
                                                        : NtReleaseKeyedEvent(nullptr, key, alertable, timeout);
    --record.ActiveCount;
    Run.Calls[id].Done = true;
    Run.Calls[id].Status = status;
    if (Run.Logging) {
        Log("T%d's %s returns %s", thread, DescribeCall(plan).c_str(), StatusName(status));
    }
    CheckReturn(id);
}

void ThreadBody(int thread)
{
    if (DllMain(nullptr, DLL_THREAD_ATTACH, nullptr) == 0) {
        Report("DllMain refused a thread attach");
    }
    for (const CallPlan& call : PlanOfThread(thread).Calls) {
        MakeCall(thread, call, NoCall);
    }
    if (DllMain(nullptr, DLL_THREAD_DETACH, nullptr) == 0) {
        Report("DllMain refused a thread detach");
    }
    Log("T%d ends", thread);
}

bool CreateFails(int thread)
{
    if (thread == ModelMainThread || !PlanOfThread(thread).CreateMayFail) {
        return false;
    }
    const bool fails = Choose(2) == 1;
    Log("T%d: CreateEvent %s", thread, fails ? "fails" : "succeeds");
    return fails;
}

ModelWake PollOutcome(int thread, bool alertable)
{
    ModelWake outcomes[3];
    int count = 0;
    outcomes[count++] = ModelWake::Timeout;
    if (alertable && ApcPending(thread)) {
        outcomes[count++] = ModelWake::Apc;
    }
    if (InnermostWaitMayFail(thread)) {
        outcomes[count++] = ModelWake::Failure;
    }
    const ModelWake outcome = outcomes[Choose(count)];
    Log("T%d: the zero-length wait %s", thread,
        outcome == ModelWake::Timeout ? "times out" : outcome == ModelWake::Apc ? "receives an APC" : "fails");
    return outcome;
}

void RunApc(int thread)
{
    ThreadRecord& record = Run.Threads[thread];
    const int interrupted = Innermost(thread);
    const std::vector<CallPlan>& body = PlanOfThread(thread).Apcs[static_cast<size_t>(record.ApcsDelivered++)];
    if (Run.Logging) {
        Log("T%d runs an APC inside the wait of %s", thread, NameOfCall(interrupted).c_str());
    }
    for (const CallPlan& call : body) {
        MakeCall(thread, call, interrupted);
    }
    Log("T%d's APC returns", thread);
}

void Misuse(int thread, const char* what)
{
    Report("T%d misused the kernel: %s", thread, what);
}

// ---- Checks at every scheduling point ----

int StackOwner(const KeyedWaitBlock* block)
{
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        if (ModelOnStackOf(thread, block) && ModelOnStackOf(thread, reinterpret_cast<const char*>(block + 1) - 1)) {
            return thread;
        }
    }
    return ModelNoThread;
}

bool TakeSnapshot(Snapshot& now)
{
    now.Count = 0;
    now.Heads[QueueOfWaiters] = reinterpret_cast<uintptr_t>(Module.WaiterQueue);
    now.Heads[QueueOfReleasers] = reinterpret_cast<uintptr_t>(Module.ReleaserQueue);
    for (int queue = 0; queue < 2; ++queue) {
        const char* name = queue == QueueOfWaiters ? "WaiterQueue" : "ReleaserQueue";
        for (const KeyedWaitBlock* block = reinterpret_cast<const KeyedWaitBlock*>(now.Heads[queue]); block != nullptr;
             block = block->Next) {
            if (now.Count == MaxQueued) {
                Report("%s does not end: its links form a cycle", name);
                return false;
            }
            if (reinterpret_cast<uintptr_t>(block) % alignof(KeyedWaitBlock) != 0 || StackOwner(block) == ModelNoThread) {
                Report("%s links to %p, which is no block in a live call frame", name, static_cast<const void*>(block));
                return false;
            }
            now.Blocks[now.Count++] = {reinterpret_cast<uintptr_t>(block), *block, queue};
        }
    }
    return true;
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

// A block has left the queues during `ran`'s last step: its owner withdrew
// it, or `ran` took it as a partner.
void NoteRemoved(int ran, const QueuedBlock& block)
{
    const int owner = CallWithBlock(block.Address);
    if (owner == NoCall) {
        Report("a block of no call in progress left a queue");
        return;
    }
    const int actor = ran > 0 ? Innermost(ran) : NoCall;
    if (actor == owner) {
        if (Run.Logging) {
            Note("%s withdraws its block", NameOfCall(owner).c_str());
        }
        return;
    }
    if (actor == NoCall) {
        Report("T%d unlinked the block of %s outside any call", ran, NameOfCall(owner).c_str());
        return;
    }
    CallRecord& taker = Run.Calls[actor];
    CallRecord& taken = Run.Calls[owner];
    if (taker.Plan->CallSide == taken.Plan->CallSide || taker.Plan->Key != taken.Plan->Key) {
        Report("%s took the block of %s, which is not its partner", NameOfCall(actor).c_str(), NameOfCall(owner).c_str());
        return;
    }
    if (taker.Partner != NoCall || taken.Partner != NoCall) {
        Report("%s took the block of %s, but one of them was already paired", NameOfCall(actor).c_str(),
               NameOfCall(owner).c_str());
        return;
    }
    for (int index = 0; index < Run.Last->Count; ++index) {
        const QueuedBlock& earlier = Run.Last->Blocks[index];
        if (earlier.Address == block.Address) {
            break;
        }
        if (earlier.Queue == block.Queue && earlier.Fields.Key == block.Fields.Key) {
            Report("%s took the block of %s, passing over an older one with the same key", NameOfCall(actor).c_str(),
                   NameOfCall(owner).c_str());
            return;
        }
    }
    taker.Partner = owner;
    taken.Partner = actor;
    if (Run.Logging) {
        Note("%s takes the block of %s", NameOfCall(actor).c_str(), NameOfCall(owner).c_str());
    }
    Run.Threads[ran].PendingSignal = owner;
}

// A block has joined a queue during `ran`'s last step.
void NoteAdded(int ran, const Snapshot& now, int position)
{
    const QueuedBlock& block = now.Blocks[position];
    const int actor = ran > 0 ? Innermost(ran) : NoCall;
    if (actor == NoCall) {
        Report("T%d queued a block outside any call", ran);
        return;
    }
    CallRecord& call = Run.Calls[actor];
    if (call.Block != 0) {
        Report("%s queued a block a second time", NameOfCall(actor).c_str());
        return;
    }
    call.Block = block.Address;
    if (Run.Logging) {
        Note("%s queues its block in %s", NameOfCall(actor).c_str(),
             block.Queue == QueueOfWaiters ? "WaiterQueue" : "ReleaserQueue");
    }
    if (StackOwner(reinterpret_cast<const KeyedWaitBlock*>(block.Address)) != ran) {
        Report("%s queued a block that is not in its own frame", NameOfCall(actor).c_str());
    } else if (block.Queue != QueueOfSide(call.Plan->CallSide)) {
        Report("%s queued its block in the other kind's queue", NameOfCall(actor).c_str());
    } else if (position + 1 < now.Count && now.Blocks[position + 1].Queue == block.Queue) {
        Report("%s queued its block ahead of older blocks, not at the tail", NameOfCall(actor).c_str());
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
            while (next < now.Count && (now.Blocks[next].Queue != queue || FindBlock(*Run.Last, now.Blocks[next].Address) == nullptr)) {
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

void CompareWithLast(int ran, const Snapshot& now)
{
    bool changed = now.Count != Run.Last->Count || now.Heads[0] != Run.Last->Heads[0] || now.Heads[1] != Run.Last->Heads[1];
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
    for (int index = 0; index < Run.Last->Count; ++index) {
        const QueuedBlock& old = Run.Last->Blocks[index];
        const QueuedBlock* still = FindBlock(now, old.Address);
        if (still == nullptr) {
            NoteRemoved(ran, old);
        } else if (still->Queue != old.Queue || still->Fields.Key != old.Fields.Key ||
                   still->Fields.WakeEvent != old.Fields.WakeEvent || still->Fields.Matched != old.Fields.Matched) {
            Report("a block changed while queued");
        }
    }
    for (int index = 0; index < now.Count; ++index) {
        if (FindBlock(*Run.Last, now.Blocks[index].Address) == nullptr) {
            NoteAdded(ran, now, index);
        }
    }
    CheckOrderKept(now);
}

void CheckQueued(const Snapshot& now)
{
    for (int index = 0; index < now.Count && !Run.Found; ++index) {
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

void CheckThreads()
{
    const ModelLock* lock = QueueLockState();
    for (int thread = 1; thread < World.ThreadCount && !Run.Found; ++thread) {
        const ModelThread& model = World.Threads[thread];
        if (model.State == ModelThreadState::Blocked && lock->Owner == thread) {
            Report("T%d is blocked in a wait while holding QueueLock", thread);
        }
        if (Run.Threads[thread].ActiveCount != 0 || model.SlotValue == nullptr) {
            continue;
        }
        const uintptr_t value = reinterpret_cast<uintptr_t>(model.SlotValue);
        const ModelEvent* event = ModelEventOf(WakeEventFromSlotValue(model.SlotValue));
        if ((value & WakeEventInAlertableWait) != 0) {
            Report("T%d is outside any wait or release, but its slot value still marks an alertable wait", thread);
        } else if (event != nullptr && event->Open && event->Signalled) {
            Report("T%d is outside any wait or release, but its wake event is signalled: a wake-up was left behind",
                   thread);
        }
    }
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

// `ran` has stopped before its next operation: checks what it is about to do.
void CheckNextOperation(int ran, const Snapshot& now)
{
    const ModelThread& model = World.Threads[ran];
    if (model.State != ModelThreadState::Ready) {
        return;
    }
    const bool holdsLock = QueueLockState()->Owner == ran;
    const ModelEvent* event = ModelEventOf(model.OpEvent);
    ThreadRecord& record = Run.Threads[ran];
    switch (model.Op) {
    case ModelOp::SignalEvent: {
        const int taken = record.PendingSignal;
        if (!holdsLock) {
            Report("T%d signals %s outside QueueLock", ran, NameOfEvent(model.OpEvent).c_str());
        } else if (taken == NoCall) {
            Report("T%d signals %s without having taken a block", ran, NameOfEvent(model.OpEvent).c_str());
        } else {
            const KeyedWaitBlock* block = reinterpret_cast<const KeyedWaitBlock*>(Run.Calls[taken].Block);
            if (block == nullptr) {
                Report("T%d signals the partner %s, which has no block", ran, NameOfCall(taken).c_str());
            } else if (block->Matched != 1) {
                Report("T%d signals %s before marking its block taken", ran, NameOfCall(taken).c_str());
            } else if (block->WakeEvent != model.OpEvent) {
                Report("T%d took the block of %s but signals %s", ran, NameOfCall(taken).c_str(),
                       NameOfEvent(model.OpEvent).c_str());
            } else if (event != nullptr && event->Signalled) {
                Report("T%d signals %s, which already holds a wake-up: one of them is lost", ran,
                       NameOfEvent(model.OpEvent).c_str());
            }
            record.PendingSignal = NoCall;
        }
        break;
    }
    case ModelOp::LeaveLock:
        if (record.PendingSignal != NoCall) {
            Report("T%d leaves QueueLock after taking the block of %s without signalling it", ran,
                   NameOfCall(record.PendingSignal).c_str());
        }
        break;
    case ModelOp::WaitForEvent:
        if (event != nullptr && event->Owner != ran) {
            Report("T%d waits on %s, another thread's wake event", ran, NameOfEvent(model.OpEvent).c_str());
        } else if (holdsLock && event != nullptr && !event->Signalled) {
            Report("T%d waits for its wake event while holding QueueLock", ran);
        }
        break;
    case ModelOp::ConsumeSignal:
        if (event != nullptr && event->Owner != ran) {
            Report("T%d waits on %s, another thread's wake event", ran, NameOfEvent(model.OpEvent).c_str());
        } else if (event != nullptr && !event->Signalled) {
            Report("T%d's consuming wait finds no wake-up to consume: it would block%s", ran,
                   holdsLock ? " while holding QueueLock" : "");
        }
        break;
    case ModelOp::CloseEvent:
        if (event != nullptr && event->Signalled) {
            Report("T%d closes %s while it still holds a wake-up", ran, NameOfEvent(model.OpEvent).c_str());
        } else if (EventNamedByQueuedBlock(now, model.OpEvent)) {
            Report("T%d closes %s while a queued block names it", ran, NameOfEvent(model.OpEvent).c_str());
        }
        break;
    default:
        break;
    }
}

// The state at a scheduling point, with each call named by its thread and its
// place there rather than by the order calls happened to start in.
void RecordState(const Snapshot& now)
{
    std::string state;
    auto put = [&state](long value) { state += std::to_string(value) + ","; };
    auto putCall = [&](int call) {
        put(call == NoCall ? -1 : Run.Calls[call].Thread * 100 + Run.Calls[call].Ordinal);
    };
    for (int index = 0; index < now.Count; ++index) {
        put(now.Blocks[index].Queue);
        putCall(CallWithBlock(now.Blocks[index].Address));
    }
    state += "|";
    put(QueueLockState()->Owner);
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        const ModelThread& model = World.Threads[thread];
        const ThreadRecord& record = Run.Threads[thread];
        put(static_cast<long>(model.State));
        put(static_cast<long>(model.Op));
        put(static_cast<long>(model.Wake));
        put(ModelEventIndex(WakeEventFromSlotValue(model.SlotValue)));
        put(static_cast<long>(reinterpret_cast<uintptr_t>(model.SlotValue) & WakeEventInAlertableWait));
        put(record.ActiveCount);
        put(record.ApcsDelivered);
        put(record.CallsMade);
    }
    state += "|";
    for (const ModelEvent& event : World.Events) {
        put(event.Made ? (event.Open ? 2 : 1) + (event.Signalled ? 4 : 0) : 0);
    }
    state += "|";
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        for (int call = 0; call < Run.CallCount; ++call) {
            if (Run.Calls[call].Thread == thread) {
                put(Run.Calls[call].Done ? static_cast<long>(Run.Calls[call].Status) : -1);
                putCall(Run.Calls[call].Partner);
            }
        }
    }
    Run.States->insert(state);
}

void CheckPoint(int ran)
{
    Snapshot& now = Run.Last == &Run.Snapshots[0] ? Run.Snapshots[1] : Run.Snapshots[0];
    if (!TakeSnapshot(now)) {
        return;
    }
    CompareWithLast(ran, now);
    if (!Run.Found) {
        CheckQueued(now);
    }
    if (!Run.Found) {
        CheckThreads();
    }
    if (!Run.Found && ran > 0) {
        CheckNextOperation(ran, now);
    }
    Run.Last = &now;
}

// ---- Checks once a schedule can go no further ----

bool OpenEventsOfFinishedThreadsClosed()
{
    for (int index = 0; index < ModelMaxEvents; ++index) {
        const ModelEvent& event = World.Events[index];
        const int owner = event.Owner;
        if (event.Made && event.Open && (owner == ModelMainThread || World.Threads[owner].State == ModelThreadState::Finished)) {
            Report("E%d, made by T%d, was never closed", index, owner);
            return false;
        }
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

// What a complete schedule ended with, independent of the order of its
// steps: per thread, its calls in order with their statuses.
void RecordOutcome()
{
    // Cheaply counted always; spelled out only when searches are compared.
    uint64_t hash = 1469598103934665603ull;
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        for (int call = 0; call < Run.CallCount; ++call) {
            const CallRecord& record = Run.Calls[call];
            if (record.Thread == thread) {
                const uint64_t value = static_cast<uint64_t>(thread * 1000 + record.Ordinal) << 32 |
                                       (record.Done ? static_cast<uint32_t>(record.Status) : 0xFFFFFFFFu);
                hash = (hash ^ value) * 1099511628211ull;
            }
        }
    }
    if (std::find(Run.OutcomeHashes->begin(), Run.OutcomeHashes->end(), hash) == Run.OutcomeHashes->end()) {
        Run.OutcomeHashes->push_back(hash);
    }
    if (Run.States == nullptr) {
        return;
    }
    std::string outcome;
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        outcome += thread == 1 ? "" : " | ";
        for (int call = 0; call < Run.CallCount; ++call) {
            const CallRecord& record = Run.Calls[call];
            if (record.Thread == thread) {
                outcome += DescribeCall(*record.Plan) + "=" + (record.Done ? StatusName(record.Status) : "blocked") + " ";
            }
        }
    }
    Run.Outcomes->insert(outcome);
}

void FinalChecks()
{
    RecordOutcome();
    const ModelLock* lock = QueueLockState();
    if (lock->Owner != ModelNoThread) {
        Report("T%d holds QueueLock at the end", lock->Owner);
        return;
    }
    bool allFinished = true;
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        const ModelThread& model = World.Threads[thread];
        if (model.State == ModelThreadState::Finished) {
            if (model.SlotValue != nullptr) {
                Report("T%d ended without its wake event closed and its slot value cleared", thread);
                return;
            }
            continue;
        }
        allFinished = false;
        const int call = Innermost(thread);
        if (model.State != ModelThreadState::Blocked || model.WaitConsumes) {
            Report("T%d can never go on: stopped at %s (a deadlock)", thread, ModelOpName(model.Op));
            return;
        }
        if (call == NoCall || Run.Calls[call].Block == 0 || FindBlock(*Run.Last, Run.Calls[call].Block) == nullptr) {
            Report("%s is blocked for good, and no partner can take it: its block is in no queue",
                   NameOfCall(call).c_str());
            return;
        }
    }
    if (!allFinished) {
        Run.Stuck = true;
        for (int index = 0; index < ModelMaxEvents; ++index) {
            if (World.Events[index].Made && World.Events[index].Open && World.Events[index].Signalled && !SignalAwaitsInterruptedCall(index)) {
                Report("E%d is left signalled at the end", index);
                return;
            }
        }
        OpenEventsOfFinishedThreadsClosed();
        return;
    }
    if (Run.Last->Count != 0) {
        Report("the queues are not empty once every thread has ended");
        return;
    }
    for (int call = 0; call < Run.CallCount; ++call) {
        if (!Run.Calls[call].Done) {
            Report("%s never returned", NameOfCall(call).c_str());
            return;
        }
    }
    Log("the process detaches the module");
    if (DllMain(nullptr, DLL_PROCESS_DETACH, nullptr) == 0) {
        Report("DllMain refused the process detach");
    } else if (World.SlotAllocated) {
        Report("the process detach did not free the thread-local slot");
    } else if (lock->State != ModelLockDeleted) {
        Report("the process detach did not delete QueueLock");
    } else {
        OpenEventsOfFinishedThreadsClosed();
    }
}

// ---- The scheduler ----

bool CanRun(int thread)
{
    const ModelThread& model = World.Threads[thread];
    if (model.State != ModelThreadState::Ready) {
        return false;
    }
    if (model.Op == ModelOp::EnterLock) {
        const int owner = ModelLockOf(model.OpLock)->Owner;
        return owner == ModelNoThread || owner == thread;
    }
    return true;
}

Footprint FootprintOf(int thread, ModelWake wake)
{
    const ModelThread& model = World.Threads[thread];
    if (wake != ModelWake::None) {
        return {Footprint::Event, model.WaitEvent};
    }
    switch (model.Op) {
    case ModelOp::EnterLock:
    case ModelOp::LeaveLock:
        return {Footprint::Lock, model.OpLock};
    case ModelOp::SignalEvent:
    case ModelOp::WaitForEvent:
    case ModelOp::ConsumeSignal:
    case ModelOp::CloseEvent:
        return {Footprint::Event, model.OpEvent};
    default:
        // Start, ResumeFromWait and the private operations: the step goes on
        // to the thread's next shared operation and stops before it.
        return {Footprint::Nothing, nullptr};
    }
}

int EnabledOptions(int current, int preemptions, Option* options)
{
    const bool currentCanRun = current > 0 && CanRun(current);
    const bool mayPreempt = Run.PreemptionBound < 0 || preemptions < Run.PreemptionBound;
    int count = 0;
    auto add = [&](int thread, ModelWake wake) {
        const bool preempts = currentCanRun && !(thread == current && wake == ModelWake::None);
        if (!preempts || mayPreempt) {
            options[count++] = {thread, wake, preempts, FootprintOf(thread, wake)};
        }
    };
    if (currentCanRun) {
        add(current, ModelWake::None);
    }
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        if (thread != current && CanRun(thread)) {
            add(thread, ModelWake::None);
        }
    }
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        const ModelThread& model = World.Threads[thread];
        if (model.State != ModelThreadState::Blocked) {
            continue;
        }
        if (!model.WaitConsumes && model.WaitMilliseconds != INFINITE) {
            add(thread, ModelWake::Timeout);
        }
        if (model.WaitAlertable && ApcPending(thread)) {
            add(thread, ModelWake::Apc);
        }
        if (!model.WaitConsumes && InnermostWaitMayFail(thread)) {
            add(thread, ModelWake::Failure);
        }
    }
    return count;
}

void LogStep(const Option& option)
{
    if (!Run.Logging) {
        return;
    }
    const int thread = option.Thread;
    const ModelThread& model = World.Threads[thread];
    const char* preempt = option.Preempts ? "  [preemption]" : "";
    switch (option.Wake) {
    case ModelWake::Timeout:
        Log("T%d: its wait on %s times out%s", thread, NameOfEvent(model.WaitEvent).c_str(), preempt);
        return;
    case ModelWake::Apc:
        Log("T%d: a user APC ends its alertable wait on %s%s", thread, NameOfEvent(model.WaitEvent).c_str(), preempt);
        return;
    case ModelWake::Failure:
        Log("T%d: its wait on %s fails%s", thread, NameOfEvent(model.WaitEvent).c_str(), preempt);
        return;
    default:
        break;
    }
    std::string what = ModelOpName(model.Op);
    switch (model.Op) {
    case ModelOp::Start:
        what = "starts";
        break;
    case ModelOp::ResumeFromWait:
        what = "returns from its wait on " + NameOfEvent(model.OpEvent) + ", signalled";
        break;
    case ModelOp::EnterLock:
    case ModelOp::LeaveLock:
        what += "(QueueLock)";
        break;
    case ModelOp::SignalEvent: {
        what += "(" + NameOfEvent(model.OpEvent) + ")";
        for (int other = 1; other < World.ThreadCount; ++other) {
            if (World.Threads[other].State == ModelThreadState::Blocked && World.Threads[other].WaitEvent == model.OpEvent) {
                what += ": wakes T" + std::to_string(other);
            }
        }
        break;
    }
    case ModelOp::WaitForEvent:
    case ModelOp::ConsumeSignal:
    case ModelOp::CloseEvent: {
        const ModelEvent* event = ModelEventOf(model.OpEvent);
        what += "(" + NameOfEvent(model.OpEvent);
        if (model.Op == ModelOp::WaitForEvent) {
            what += model.OpMilliseconds == INFINITE ? ", INFINITE" : ", " + std::to_string(model.OpMilliseconds) + " ms";
            what += model.OpAlertable ? ", alertable" : "";
        } else if (model.Op == ModelOp::ConsumeSignal) {
            what += ", INFINITE";
        }
        what += event != nullptr && event->Signalled ? "): signalled" : ")";
        break;
    }
    default:
        break;
    }
    Log("T%d: %s%s", thread, what.c_str(), preempt);
}

void RunSchedule()
{
    Run.CallCount = 0;
    for (ThreadRecord& record : Run.Threads) {
        record = {{}, 0, 0, NoCall, 0};
    }
    Run.Last = &Run.Snapshots[0];
    Run.Last->Count = 0;
    Run.Last->Heads[0] = Run.Last->Heads[1] = 0;
    Run.Asleep.Count = 0;
    Run.Found = false;
    Run.Stuck = false;
    Run.Pruned = false;
    Run.Finding.clear();
    Run.Steps.clear();
    Run.StepNumber = 0;

    // A freshly loaded module, then the loader's process attach.
    Module = InitialModuleState;
    ModelReset(static_cast<int>(Run.Plan->Threads.size()));
    if (DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == 0) {
        Report("DllMain refused the process attach");
    }

    int current = ModelNoThread;
    int ran = ModelNoThread;
    int preemptions = 0;
    Option options[MaxOptions];
    while (!World.Aborted && !Run.Found) {
        CheckPoint(ran);
        if (Run.Found) {
            return;
        }
        // A thread's private operations commute with everything other threads
        // do: another thread running there adds no new behaviour.
        if (ran > 0 && !Run.Options->EveryOperation && World.Threads[ran].State == ModelThreadState::Ready &&
            ModelOpIsPrivate(World.Threads[ran].Op)) {
            LogStep({ran, ModelWake::None, false, {Footprint::Nothing, nullptr}});
            ModelRun(ran);
            continue;
        }
        if (Run.States != nullptr) {
            RecordState(*Run.Last);
        }
        const int count = EnabledOptions(current, preemptions, options);
        if (count == 0) {
            FinalChecks();
            return;
        }
        const int taken = ChooseOption(options, count);
        if (taken < 0) {
            Run.Pruned = true;
            return;
        }
        if (Run.Found) {
            return;
        }
        const Option option = options[taken];
        preemptions += option.Preempts ? 1 : 0;
        LogStep(option);
        if (option.Wake != ModelWake::None) {
            ModelWakeThread(option.Thread, option.Wake);
        }
        ModelRun(option.Thread);
        current = ran = option.Thread;
    }
}

std::vector<int> TakenChoices()
{
    std::vector<int> choices;
    for (size_t index = 0; index < Depth && index < Path.size(); ++index) {
        choices.push_back(Path[index].Taken);
    }
    return choices;
}

// A trap (a KEYED_EVENT_ASSERT of the logic) or a crash inside a schedule
// ends the process; this reports the schedule it happened in first.
void ReportCrash(int signal)
{
    char text[4096];
    const std::string choices = FormatChoices(TakenChoices());
    const std::string name = Run.Plan != nullptr ? DescribeScenario(*Run.Plan) : "?";
    const int length = snprintf(text, sizeof text,
                                "keyed_event_explorer: signal %d (%s) in scenario '%s', on T%d\n"
                                "    schedule so far (choices): %s\n"
                                "    replay with: --scenario '%s' --replay %s%s\n",
                                signal, strsignal(signal), name.c_str(), World.Current, choices.c_str(), name.c_str(),
                                choices.c_str(), Run.Reduce ? "" : " --no-reduction");
    if (length > 0) {
        const size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
        ssize_t written = write(STDERR_FILENO, text, size);
        // While replaying, the steps up to the crash.
        if (Run.Logging) {
            written = write(STDERR_FILENO, "    steps:\n", 11);
            written = write(STDERR_FILENO, Run.Steps.data(), Run.Steps.size());
        }
        (void)written;
    }
    _exit(4);
}

void InstallCrashReport()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    static unsigned char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = ReportCrash;
    action.sa_flags = SA_ONSTACK;
    for (int signal : {SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) {
        sigaction(signal, &action, nullptr);
    }
}

void InstallHooks()
{
    InstallCrashReport();
    Hooks.ThreadBody = ThreadBody;
    Hooks.CreateFails = CreateFails;
    Hooks.PollOutcome = PollOutcome;
    Hooks.RunApc = RunApc;
    Hooks.Misuse = Misuse;
}

// Runs one schedule given by its choices, describing every step.
void Replay(const std::vector<int>& choices, ExploreResult& result)
{
    Path.clear();
    for (int taken : choices) {
        Choice choice;
        choice.Count = -1;
        choice.Taken = taken;
        choice.Scheduling = false;
        choice.Asleep.Count = 0;
        Path.push_back(choice);
    }
    Depth = 0;
    Run.Logging = true;
    RunSchedule();
    if (!Run.Found && Depth != Path.size()) {
        Report("the schedule ended after %zu of the trace's %zu choices", Depth, Path.size());
    }
    Run.Logging = false;
    result.Schedules = 1;
    result.StuckSchedules = Run.Stuck ? 1 : 0;
    result.Found = Run.Found;
    result.Finding = Run.Finding;
    result.Choices = TakenChoices();
    result.Steps = Run.Steps;
    result.Complete = true;
}

// Moves Path to the next schedule to run; false when there is none.
bool Backtrack()
{
    while (!Path.empty()) {
        Choice& choice = Path.back();
        int next = choice.Taken + 1;
        while (choice.Scheduling && next < choice.Count && Asleep(choice.Asleep, choice.Options[next])) {
            ++next;
        }
        if (next < choice.Count) {
            choice.Taken = next;
            return true;
        }
        Path.pop_back();
    }
    return false;
}

}  // namespace

ExploreResult Explore(const Scenario& scenario, const ExploreOptions& options)
{
    InstallHooks();
    Run.Plan = &scenario;
    Run.Options = &options;
    Run.PreemptionBound = options.PreemptionBound != -2 ? options.PreemptionBound : scenario.PreemptionBound;
    // Sleep sets cover every schedule only when every schedule is allowed: a
    // bound on preemptions may rule out the one equivalent schedule they keep.
    Run.Reduce = options.Reduce && Run.PreemptionBound < 0;
    Run.Logging = false;
    ExploreResult result;
    Run.OutcomeHashes = &result.OutcomeHashes;
    Run.Outcomes = &result.Outcomes;
    Run.States = options.CollectStates ? &result.States : nullptr;
    if (options.Replay) {
        Replay(options.Choices, result);
        return result;
    }
    Path.clear();
    for (;;) {
        Depth = 0;
        RunSchedule();
        if (Run.Pruned) {
            ++result.PrunedSchedules;
        } else {
            ++result.Schedules;
        }
        result.StuckSchedules += Run.Stuck ? 1 : 0;
        if (Run.Found) {
            // Run the failing schedule once more, describing its steps.
            const std::string finding = Run.Finding;
            const uint64_t schedules = result.Schedules;
            const uint64_t stuck = result.StuckSchedules;
            Replay(TakenChoices(), result);
            result.Schedules = schedules;
            result.StuckSchedules = stuck;
            result.Complete = false;
            result.Found = true;
            result.Finding = finding;
            return result;
        }
        Path.resize(Depth);
        if (!Backtrack()) {
            result.Complete = true;
            return result;
        }
        if (options.ScheduleLimit != 0 && result.Schedules >= options.ScheduleLimit) {
            return result;
        }
    }
}

std::string FormatChoices(const std::vector<int>& choices)
{
    std::string text;
    for (size_t index = 0; index < choices.size(); ++index) {
        text += (index == 0 ? "" : ",") + std::to_string(choices[index]);
    }
    return text;
}

bool ParseChoices(const std::string& text, std::vector<int>& choices)
{
    choices.clear();
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (c == ',' && value >= 0) {
            choices.push_back(value);
            value = -1;
        } else if (c != ' ') {
            return false;
        }
    }
    if (value >= 0) {
        choices.push_back(value);
    }
    return true;
}
