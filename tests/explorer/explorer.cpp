// SPDX-License-Identifier: MIT
// Explore: one scenario, its schedules run by the scheduler (scheduler.cpp),
// chosen by the search (search.cpp) and judged by the checks (checks.cpp).
#include "explorer.h"

#include "run_state.h"

ExploreResult Explore(const Scenario& scenario, const ExploreOptions& options)
{
    InstallHooks();
    Run.Plan = &scenario;
    Run.Options = &options;
    ExploreResult result;
    Run.OutcomeHashes = &result.OutcomeHashes;
    Run.Outcomes = &result.Outcomes;
    Run.States = options.CollectStates ? &result.States : nullptr;
    // Sleep sets cover every schedule only when every schedule is allowed: a
    // bound on preemptions may rule out the one equivalent schedule they keep.
    Search(RunSchedule, options, options.Reduce && options.PreemptionBound < 0, result);
    return result;
}
