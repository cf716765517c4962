/* SPDX-License-Identifier: MIT */
// The search: every schedule of one scenario, depth-first.
//
// A schedule runs from a fresh start and asks the search, at each of its
// choice points, which way to go: Choose inside a step, ChooseOption at a
// scheduling point, where the options are steps of model threads. The search
// replays the prefix it backtracks to, takes first choices beyond it, and
// with sleep sets never takes an option that would only reorder steps that
// commute with the ones already explored. It knows nothing of what the
// threads do: the scheduler runs the schedule and the checks judge it
// (run_state.h); all the search sees is their choice points, their findings
// and whether a schedule ended with a thread blocked for good.
#ifndef TESMO_EXPLORER_SEARCH_H
#define TESMO_EXPLORER_SEARCH_H

#include <stdint.h>

#include <string>
#include <vector>

#include "explorer.h"
#include "model_world.h"

// What a scheduling option touches that another thread's option may also
// touch. Options of different threads that touch different objects commute:
// everything else a step does is private to its thread, or guarded by a lock
// the thread holds (the checks catch a change to the queues made without
// QueueLock).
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

// ---- Choice points, for the schedule being run ----

// The choice among `count` ways a step may go (0 when there is one): replayed
// from the prefix being backtracked to while it lasts, else the first.
int Choose(int count);

// The choice among the options at a scheduling point. With sleep sets an
// option asleep is never taken; -1 if every one is (this schedule only
// reorders one already explored: the schedule stops there, cut short).
int ChooseOption(const Option* options, int count);

// The choices taken so far in the schedule being run (what --replay takes).
std::vector<int> TakenChoices();

// Whether the search uses sleep sets (a replay must be run the same way).
bool Reducing();

// ---- The search ----

// Runs one schedule from a fresh start to its end, asking the search at its
// choice points; true if it ended with a thread blocked for good.
typedef bool (*ScheduleRunner)();

// Runs every schedule `run` can take, or with options.Replay the one of
// options.Choices, described, and fills in the counts, the finding and the
// choices and steps of `result` (not its states and outcomes: the schedule
// records those). A finding stops the search; the failing schedule is then
// run once more, described. `reduce`: with sleep sets.
void Search(ScheduleRunner run, const ExploreOptions& options, bool reduce, ExploreResult& result);

// A trace as --replay takes it and findings print it: the choices, by comma.
std::string FormatChoices(const std::vector<int>& choices);
// False if `text` is not such a list.
bool ParseChoices(const std::string& text, std::vector<int>& choices);

#endif
