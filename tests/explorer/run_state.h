/* SPDX-License-Identifier: MIT */
// The state of the schedule being run, and its bookkeeping. The scheduler
// (scheduler.cpp) makes the scenario's calls on the model threads and records
// them here; at every scheduling point the run state reads the module's
// queues and works out what the step just run did to them: which call queued
// a block, which call matched which, which signal a partner owes.
// The checks (checks.cpp) judge these records against the queues and the
// model kernel, and keep none; the reduction self-check (reduction.h)
// records states and outcomes from them. The search (search.h) sees none of
// this.
#ifndef TESMO_EXPLORER_RUN_STATE_H
#define TESMO_EXPLORER_RUN_STATE_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "calls_in_progress.h"
#include "explorer.h"
#include "model_world.h"
#include "module_state.h"
#include "nt_status.h"
#include "rendezvous.h"
#include "report.h"
#include "scenario.h"
#include "search.h"

constexpr int MaxCalls = 64;
constexpr int MaxNesting = 4;
constexpr int MaxQueued = 32;
constexpr int NoCall = -1;
constexpr int QueueOfWaiters = 0;
constexpr int QueueOfReleasers = 1;

// One wait or release made in the schedule being run.
struct CallRecord {
    const CallPlan* Plan = nullptr;
    int Thread = ModelNoThread;
    int Ordinal = 0;           // its place among the calls of its thread
    int Interrupted = NoCall;  // the call whose wait the APC making this call interrupted
    bool Done = false;
    // Its thread ended (from an APC) while it was in progress: it never
    // returns. Set once the thread is gone, its detach over.
    bool Abandoned = false;
    NTSTATUS Status = -1;  // once Done
    int Partner = NoCall;  // the call it matched: the first that matched its block, or whose block it matched
    int MatchedAt = -1;    // the scheduling point at which it was matched
    uintptr_t Block = 0;   // its block, once it has been queued (the first, should it queue another)
};

struct ThreadRecord {
    int Active[MaxNesting] = {};  // calls in progress, outermost first
    int ActiveCount = 0;
    int ApcsDelivered = 0;
    // The call whose block it matched and has not yet signalled: set at the
    // point after the match, cleared as the step that makes a SetEvent runs.
    int PendingSignal = NoCall;
    int CallsMade = 0;
    // In the thread detach of an APC that ends the thread, its calls still
    // in progress; then, once the thread is gone, the scheduling point at
    // which it went (-1 while it lives or if it ended otherwise).
    bool EndingInApc = false;
    int EndedInApcAt = -1;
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
    // The queue that could not be followed to its end (-1 if both were): it
    // holds more than MaxQueued blocks (a cycle), or, if BadLink is not 0, it
    // links to BadLink, which is no aligned block on a scenario thread's
    // stack. The blocks up to there are in Blocks.
    int BrokenQueue;
    uintptr_t BadLink;
};

// How a block queued at the last scheduling point left the queues in the step
// just run, as the thread that ran and the calls in progress tell.
enum class Departure : uint8_t {
    OfNoCall,       // no call in progress has it
    OfEndedThread,  // its call was abandoned: its thread has ended
    InDetach,       // the thread that ran is in the detach of its end in an APC
    Withdrawn,      // its own call, running, unlinked it
    OutsideCall,    // the thread that ran is in no call
    Matched,        // the call in progress on the thread that ran matched it
};

struct BlockLeft {
    int Index;  // in the last snapshot
    Departure How;
    int Owner;    // the call whose block it is (NoCall for OfNoCall)
    int Matcher;  // Matched: the call that matched it
    // Matched: the matcher or the owner had a partner already, so this match
    // records no pair.
    bool AlreadyMatched;
};

struct BlockJoined {
    int Index;      // in the snapshot of this point
    int Call;       // the call in progress on the thread that ran (NoCall if none)
    bool InDetach;  // the thread that ran is in the detach of its end in an APC
    bool Again;     // Call had queued a block before
};

// What the step just run did to the queues: the blocks that left, in the
// order of the last snapshot, and those that joined, in the order of this one.
struct StepChanges {
    BlockLeft Left[MaxQueued];
    int LeftCount;
    BlockJoined Joined[MaxQueued];
    int JoinedCount;
};

// Everything about the schedule being run but its choices and its account.
struct RunState {
    const Scenario* Plan;
    const ExploreOptions* Options;
    CallRecord Calls[MaxCalls];
    int CallCount;
    ThreadRecord Threads[ModelMaxThreads];
    // The queues at this scheduling point (Now) and at the one before (Last),
    // in the two snapshots alternately.
    Snapshot Snapshots[2];
    Snapshot* Now;
    Snapshot* Last;
    StepChanges Changes;  // from Last to Now
    int Point;            // scheduling points so far
    bool Stuck;           // ended with a thread blocked for good
    // Where the schedule records what the reduction self-check compares.
    std::vector<uint64_t>* OutcomeHashes;
    std::set<std::string>* Outcomes;  // when searches are compared
    std::set<std::string>* States;
};

extern RunState Run;

// ---- Bookkeeping, for the scheduler ----

// A fresh record for the next schedule: no calls, empty queues, point 0.
void ResetRun();
// Before `thread` runs a step: a SetEvent it is about to make pays the
// signal it owes.
void BeginStep(int thread);
// At a scheduling point, before the checks: the next point, the queues read
// into Run.Now and, if both could be followed, Run.Changes and what they
// teach: each call's block and partner, the signal a matcher owes. While
// describing, notes what the step did to the queues. `ran`: the thread that
// ran the step just ended (ModelNoThread before the first).
void LearnStep(int ran);

// ---- Names and lookups, for all who read the records ----

const char* StatusName(NTSTATUS status);
const ThreadPlan& PlanOfThread(int thread);
int Innermost(int thread);  // the call in progress on `thread` (NoCall if none)
std::string NameOfCall(int call);
std::string NameOfEvent(HANDLE event);
const char* NameOfQueue(int queue);
// The call in progress whose block is at `address` (NoCall if none).
int CallWithBlock(uintptr_t address);
const QueuedBlock* FindBlock(const Snapshot& snapshot, uintptr_t address);
// The scenario thread on whose stack the whole block lies (ModelNoThread if none).
int StackOwner(const KeyedWaitBlock* block);
ModelLock* QueueLockState();
bool AllThreadsEnded();

// ---- The checks (checks.cpp) ----

// At every scheduling point, once LearnStep has run; `ran` as there.
void CheckPoint(int ran);
// As call `call` returns, its status recorded.
void CheckReturn(int call);
// When no choice is left, Run.Stuck set; delivers the process detach if all
// is well.
void FinalChecks();

// ---- The scheduler (scheduler.cpp) ----

// Hands the model kernel the scheduler's hooks (once per process).
void InstallHooks();
// One schedule of Run.Plan from a freshly loaded module (a ScheduleRunner).
bool RunSchedule();

#endif
