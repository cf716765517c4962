/* SPDX-License-Identifier: MIT */
// The state of the schedule being run, shared by its two keepers: the
// scheduler (scheduler.cpp), which makes the scenario's calls on the model
// threads and records them here, and the checks (checks.cpp), which compare
// these records with the module's queues and the model kernel at every
// scheduling point and at the end. The search (search.h) sees none of this.
#ifndef TESMO_EXPLORER_RUN_STATE_H
#define TESMO_EXPLORER_RUN_STATE_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "explorer.h"
#include "model_world.h"
#include "module_state.h"
#include "nt_status.h"
#include "rendezvous.h"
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
    const CallPlan* Plan;
    int Thread;
    int Ordinal;      // its place among the calls of its thread
    int Interrupted;  // the call whose wait the APC making this call interrupted
    bool Done;
    // Its thread ended (from an APC) while it was in progress: it never
    // returns. Set once the thread is gone, its detach over.
    bool Abandoned;
    NTSTATUS Status;
    int Partner;        // the call it paired with
    int PairedAt;       // the scheduling point at which it was paired
    uintptr_t Block;    // its block, once it has been queued
};

struct ThreadRecord {
    int Active[MaxNesting];  // calls in progress, outermost first
    int ActiveCount;
    int ApcsDelivered;
    int PendingSignal;  // the call whose block it took and has not yet signalled
    int CallsMade;
    // In the thread detach of an APC that ends the thread, its calls still
    // in progress; then, once the thread is gone, the scheduling point at
    // which it went (-1 while it lives or if it ended otherwise).
    bool EndingInApc;
    int EndedInApcAt;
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

// Everything about the schedule being run but its choices and its account.
struct RunState {
    const Scenario* Plan;
    const ExploreOptions* Options;
    int PreemptionBound;  // -1: none
    CallRecord Calls[MaxCalls];
    int CallCount;
    ThreadRecord Threads[ModelMaxThreads];
    // The queues at the last scheduling point and at this one, alternately.
    Snapshot Snapshots[2];
    Snapshot* Last;
    int Point;   // scheduling points so far
    bool Stuck;  // ended with a thread blocked for good
    // Where the checks record what the reduction self-check compares.
    std::vector<uint64_t>* OutcomeHashes;
    std::set<std::string>* Outcomes;  // when searches are compared
    std::set<std::string>* States;
};

extern RunState Run;

// Names and lookups both keepers use.
const char* StatusName(NTSTATUS status);
const ThreadPlan& PlanOfThread(int thread);
int Innermost(int thread);  // the call in progress on `thread` (NoCall if none)
std::string NameOfCall(int call);
std::string NameOfEvent(HANDLE event);

// ---- The checks (checks.cpp), one to one with README.md's "What is checked" ----

// At every scheduling point; `ran` is the thread that ran the step just
// ended (ModelNoThread before the first).
void CheckPoint(int ran);
// As call `call` returns, its status recorded.
void CheckReturn(int call);
// When no choice is left; delivers the process detach if all is well.
void FinalChecks();
// For the reduction self-check: the state at this scheduling point.
void RecordState(const Snapshot& now);

// ---- The scheduler (scheduler.cpp) ----

// Hands the model kernel the scheduler's hooks (once per process).
void InstallHooks();
// One schedule of Run.Plan from a freshly loaded module (a ScheduleRunner).
bool RunSchedule();

#endif
