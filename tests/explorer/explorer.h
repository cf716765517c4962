/* SPDX-License-Identifier: MIT */
// The controller: runs a scenario's threads on the explorer backend under
// every schedule, depth-first, and checks each one. Its parts: the search
// (search.h), and the scheduler and the checks over the shared run state
// (run_state.h); README.md's "Layout" says what is where.
//
// A schedule is the sequence of choices made at the scheduling points: which
// thread runs next, whether a blocked wait with a finite interval times out,
// whether an alertable wait receives an APC, whether a wait or an event
// creation fails where the scenario allows it. Replaying the same choices
// replays the same schedule.
#ifndef TESMO_EXPLORER_EXPLORER_H
#define TESMO_EXPLORER_EXPLORER_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct Scenario;

struct ExploreOptions {
    // Preemptions allowed per schedule; negative for no bound.
    int PreemptionBound = -1;
    // Make every kernel operation a point where another thread may run,
    // including those that touch only the calling thread's own state.
    bool EveryOperation = false;
    // Run only this schedule (the choices of a trace) and describe its steps.
    bool Replay = false;
    std::vector<int> Choices;
    // Skip schedules that only reorder steps that commute (sleep sets), when
    // no preemption bound applies.
    bool Reduce = true;
    // Collect every state met at a scheduling point (to compare searches).
    bool CollectStates = false;
    // Give up after this many schedules (0: never).
    uint64_t ScheduleLimit = 0;
};

struct ExploreResult {
    uint64_t Schedules = 0;
    // Schedules cut short because every option left was asleep: each would
    // only have reordered commuting steps of a schedule explored already.
    uint64_t PrunedSchedules = 0;
    // Schedules that ended with a thread blocked for good on a partner that
    // never came (allowed; counted for information).
    uint64_t StuckSchedules = 0;
    bool Complete = false;  // every schedule within the bound explored
    bool Found = false;
    std::string Finding;
    std::vector<int> Choices;  // the failing schedule (or the replayed one)
    std::string Steps;         // the failing or replayed schedule, step by step
    // Every distinct end of a complete schedule (each call's status, or
    // "blocked"), hashed; spelled out with CollectStates.
    std::vector<uint64_t> OutcomeHashes;
    std::set<std::string> Outcomes;
    // With CollectStates: every state met at a scheduling point.
    std::set<std::string> States;
};

ExploreResult Explore(const Scenario& scenario, const ExploreOptions& options);

#endif
