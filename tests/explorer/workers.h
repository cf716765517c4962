/* SPDX-License-Identifier: MIT */
// The scenarios explored for the command line (main.cpp): one after the
// other, or shared among worker processes, each sending back per scenario
// what main prints.
#ifndef TESMO_EXPLORER_WORKERS_H
#define TESMO_EXPLORER_WORKERS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "explorer.h"
#include "scenario.h"

struct WorkOptions {
    ExploreOptions Explore;
    // The reduction self-check: each scenario explored again without sleep
    // sets, within CheckReductionBound preemptions (in full when negative),
    // must reach what it reaches with them.
    bool CheckReduction = false;
    int CheckReductionBound = -1;
};

// What exploring one scenario came to.
struct Outcome {
    uint64_t Schedules = 0;
    uint64_t Pruned = 0;
    uint64_t Stuck = 0;
    uint64_t Ends = 0;       // distinct outcomes
    uint64_t Unreduced = 0;  // schedules without sleep sets, when compared
    bool Complete = false;
    bool Found = false;
    double Seconds = 0;
    std::string Text;  // the finding and its schedule, if any
};

// Seconds on a monotonic clock.
double Now();

// Explores scenarios[i] into outcomes[i] (as many as there are scenarios),
// in `jobs` worker processes when that is more than one, each taking every
// jobs-th scenario; false if a worker failed.
bool ExploreAll(const std::vector<Scenario>& scenarios, const WorkOptions& options, int jobs,
                std::vector<Outcome>& outcomes);

#endif
