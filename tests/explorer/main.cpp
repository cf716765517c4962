// SPDX-License-Identifier: MIT
// keyed_event_explorer: explores every schedule of the built-in scenarios (or
// of those selected) and prints, per scenario, the schedules explored and the
// result, and per family the totals. Exit status 0 when every scenario ends
// as expected. This is its command line; workers.h explores.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "explorer.h"
#include "scenario.h"
#include "search.h"
#include "workers.h"

namespace {

// Turns the command line into one set of options, picks the scenarios to run, and hands both to
// ExploreAll, which fills one outcome per scenario. The options live in a single WorkOptions
// object, so parsing must be over before the work starts. Outcomes are matched to scenarios by
// index alone, so neither vector may be reordered between exploring and reporting. The report is
// then made in one pass that sums totals, groups neighbours by family and prints the lines, and
// the exit status follows from the count of unexpected results.
const char Usage[] =
    "usage: keyed_event_explorer [options]\n"
    "  --list               list the scenarios and exit\n"
    "  --filter TEXT        only scenarios whose family or name contains TEXT (repeatable)\n"
    "  --scenario NAME      only the scenario with this exact name\n"
    "  --counter            the scenarios a kernel without the consuming wait must fail;\n"
    "                       each must end with a finding\n"
    "  --bound N            at most N preemptions per schedule (default: no bound)\n"
    "  --unbounded          no preemption bound (undoes an earlier --bound)\n"
    "  --every-op           also preempt at operations private to a thread\n"
    "  --no-reduction       try every order of commuting steps too (no sleep sets)\n"
    "  --check-reduction    explore each scenario with and without sleep sets: both must\n"
    "                       reach the same states (at scheduling points) and outcomes\n"
    "  --check-reduction-bound N\n"
    "                       the same against the search without sleep sets limited to N\n"
    "                       preemptions: whatever it reaches, sleep sets must reach too\n"
    "  --replay CHOICES     run one schedule (comma-separated choices) and show its steps\n"
    "  --limit N            stop a scenario after N schedules\n"
    "  --jobs N             explore in N processes (default: 1)\n"
    "  --log FILE           write the per-scenario lines to FILE, not to the console\n"
    "  --quiet              print only findings and the totals\n"
    "\n"
    "Scenario notation: W/R wait or release, A/B the key, /0 zero timeout, /t finite\n"
    "timeout, * alertable, ~ the wait may fail; nomem: the thread's event creations may\n"
    "fail; apc{...} a user APC queued to the thread and the calls it makes, then exit if\n"
    "it ends the thread; | between threads.\n";

}  // namespace

// Returns 0 when each selected scenario ended as expected, 1 when at least one did not, 2 for a
// bad command line, an empty selection or an unwritable log, and 3 when ExploreAll reports
// failure.
int main(int argc, char** argv)
{
    WorkOptions work;
    // A reference, not a copy: what the parser sets here reaches ExploreAll through work.
    ExploreOptions& options = work.Explore;
    std::vector<std::string> filters;
    std::string exact;
    std::string replay;
    std::string logPath;
    bool list = false;
    bool counter = false;
    bool quiet = false;
    int jobs = 1;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        // An option that needs a value but stands last matches no branch below and ends in the
        // usage message with status 2.
        const bool hasValue = index + 1 < argc;
        if (argument == "--list") {
            list = true;
        } else if (argument == "--counter") {
            counter = true;
        } else if (argument == "--every-op") {
            options.EveryOperation = true;
        } else if (argument == "--no-reduction") {
            options.Reduce = false;
        } else if (argument == "--check-reduction") {
            work.CheckReduction = true;
        } else if (argument == "--check-reduction-bound" && hasValue) {
            // Giving a bound for the comparison also switches the comparison on, so
            // --check-reduction need not be given too.
            work.CheckReduction = true;
            work.CheckReductionBound = atoi(argv[++index]);
        } else if (argument == "--unbounded") {
            // The later option wins: "--bound 2 --unbounded" leaves -1, while "--unbounded --bound
            // 2" leaves 2.
            options.PreemptionBound = -1;
        } else if (argument == "--quiet") {
            quiet = true;
        } else if (argument == "--filter" && hasValue) {
            filters.push_back(argv[++index]);
        } else if (argument == "--scenario" && hasValue) {
            exact = argv[++index];
        } else if (argument == "--bound" && hasValue) {
            options.PreemptionBound = atoi(argv[++index]);
        } else if (argument == "--replay" && hasValue) {
            replay = argv[++index];
        } else if (argument == "--log" && hasValue) {
            logPath = argv[++index];
        } else if (argument == "--limit" && hasValue) {
            options.ScheduleLimit = strtoull(argv[++index], nullptr, 10);
        } else if (argument == "--jobs" && hasValue) {
            jobs = atoi(argv[++index]);
        } else {
            // Help that was asked for goes to stdout with status 0; for an unknown or incomplete
            // option the same text goes to stderr with status 2. Either way parsing stops at this
            // argument.
            fputs(Usage, argument == "--help" ? stdout : stderr);
            return argument == "--help" ? 0 : 2;
        }
    }

    std::vector<Scenario> scenarios;
    for (Scenario& scenario : counter ? ConsumeSignalScenarios() : BuiltInScenarios()) {
        const std::string name = DescribeScenario(scenario);
        // Filters are alternatives: without one each scenario passes, otherwise a single match in
        // the name or the family is enough.
        bool chosen = filters.empty();
        for (const std::string& filter : filters) {
            chosen = chosen || name.find(filter) != std::string::npos ||
                     scenario.Family.find(filter) != std::string::npos;
        }
        // --scenario and --filter narrow each other, so a scenario named exactly must still match
        // a filter if one was given.
        if ((exact.empty() || name == exact) && chosen) {
            scenarios.push_back(scenario);
        }
    }
    if (list) {
        for (size_t index = 0; index < scenarios.size(); ++index) {
            // The number is the position within the selection, so it changes with the filters.
            printf("%5zu  %-22s %s\n", index, scenarios[index].Family.c_str(),
                   DescribeScenario(scenarios[index]).c_str());
        }
        return 0;
    }
    if (scenarios.empty()) {
        fprintf(stderr, "keyed_event_explorer: no scenario selected\n");
        return 2;
    }
    if (!replay.empty()) {
        // A list of choices has meaning only for the scenario it was recorded on, hence exactly
        // one. The size is tested first, so the choices are parsed only when the selection is
        // right.
        if (scenarios.size() != 1 || !ParseChoices(replay, options.Choices)) {
            fprintf(stderr, "keyed_event_explorer: --replay needs one scenario and a list of choices\n");
            return 2;
        }
        options.Replay = true;
    }

    const double start = Now();
    // Sized up front so that outcomes[i] belongs to scenarios[i].
    std::vector<Outcome> outcomes(scenarios.size());
    if (!ExploreAll(scenarios, work, jobs, outcomes)) {
        fprintf(stderr, "keyed_event_explorer: a worker process failed\n");
        return 3;
    }

    // Per-scenario lines go to the log, if there is one; findings and the
    // summaries to the console as well.
    FILE* detail = stdout;
    if (!logPath.empty()) {
        // Mode "w" empties an existing file, so opening it only now keeps an earlier log intact
        // when the exploration itself fails.
        detail = fopen(logPath.c_str(), "w");
        if (detail == nullptr) {
            fprintf(stderr, "keyed_event_explorer: cannot write %s\n", logPath.c_str());
            return 2;
        }
    }
    // Running sums for one row of the family summary. Most and MostName record the scenario with
    // the largest number of schedules.
    struct FamilyTotal {
        std::string Name;
        size_t Scenarios = 0;
        uint64_t Schedules = 0;
        uint64_t Pruned = 0;
        uint64_t Most = 0;
        std::string MostName;
        double Seconds = 0;
        size_t Unexpected = 0;
    };
    std::vector<FamilyTotal> families;
    uint64_t schedules = 0;
    uint64_t pruned = 0;
    size_t findings = 0;
    size_t unexpected = 0;
    size_t incomplete = 0;
    for (size_t index = 0; index < scenarios.size(); ++index) {
        const Outcome& outcome = outcomes[index];
        const Scenario& scenario = scenarios[index];
        const std::string name = DescribeScenario(scenario);
        schedules += outcome.Schedules;
        pruned += outcome.Pruned;
        findings += outcome.Found ? 1 : 0;
        // A scenario with a finding is not counted as incomplete, whatever its Complete flag says,
        // so the two totals never overlap.
        incomplete += !outcome.Found && !outcome.Complete ? 1 : 0;
        // With --counter a finding is the success and Complete plays no part. Otherwise both are
        // needed: no finding but Complete false still counts as unexpected and leads to exit
        // status 1.
        const bool expected = counter ? outcome.Found : !outcome.Found && outcome.Complete;
        unexpected += expected ? 0 : 1;
        // Only the last row is compared, so scenarios of one family must be adjacent; a family
        // that came back after another would get a second row.
        if (families.empty() || families.back().Name != scenario.Family) {
            families.push_back({});
            families.back().Name = scenario.Family;
        }
        // Taken after the push_back above, which may move the rows and would leave an earlier
        // reference dangling.
        FamilyTotal& family = families.back();
        ++family.Scenarios;
        family.Schedules += outcome.Schedules;
        family.Pruned += outcome.Pruned;
        family.Seconds += outcome.Seconds;
        family.Unexpected += expected ? 0 : 1;
        // Strictly greater, so on a tie the earlier scenario keeps the place.
        if (outcome.Schedules > family.Most) {
            family.Most = outcome.Schedules;
            family.MostName = name;
        }
        // Found is tested before Complete, so with --counter a search that found nothing and did
        // not complete reads INCOMPLETE, not NOT FOUND.
        const char* result = outcome.Found       ? (counter ? "found, as expected" : "FINDING")
                             : !outcome.Complete ? "INCOMPLETE"
                                                 : (counter ? "NOT FOUND" : "ok");
        // Placed after the sums, so hidden scenarios still count in the totals. The line is left
        // out of the log as well. A replay is shown even with --quiet, since its steps are what
        // was asked for.
        if (quiet && expected && !options.Replay) {
            continue;
        }
        const int bound = options.PreemptionBound;
        std::string line;
        char text[512];
        // snprintf cuts the line at 511 characters rather than overrun the buffer. The temporary
        // string made for the bound lives until the call ends, so its c_str() stays valid. The
        // casts make the counters fit %llu on platforms where uint64_t is another type.
        snprintf(text, sizeof text, "%-24s %-46s %-9s %9llu schedules %8llu cut short %4llu ends  %7.3fs  %s",
                 scenario.Family.c_str(), name.c_str(),
                 bound < 0 ? "unbounded" : ("bound " + std::to_string(bound)).c_str(),
                 static_cast<unsigned long long>(outcome.Schedules), static_cast<unsigned long long>(outcome.Pruned),
                 static_cast<unsigned long long>(outcome.Ends), outcome.Seconds, result);
        line += text;
        if (work.CheckReduction && outcome.Unreduced != 0) {
            line += "  (" + std::to_string(outcome.Unreduced) + " schedules without sleep sets)";
        }
        if (outcome.Stuck != 0) {
            line += "  (" + std::to_string(outcome.Stuck) + " end with a call blocked for good)";
        }
        // Appended to the string and not formatted through the buffer, so text of any length
        // survives whole.
        line += "\n" + outcome.Text;
        fputs(line.c_str(), detail);
        // With a log, the console repeats only the unexpected lines; under --counter that means
        // the scenarios without a finding.
        if (detail != stdout && !expected) {
            fputs(line.c_str(), stdout);
        }
    }
    // For a single scenario the family row would only repeat its line. These rows go to the
    // console alone, unlike the total, which the log gets too.
    if (scenarios.size() > 1) {
        for (const FamilyTotal& family : families) {
            printf("%-24s %6zu scenarios %10llu schedules (%llu cut short)  most %llu: %s  %.1f cpu-s  %s\n",
                   family.Name.c_str(), family.Scenarios, static_cast<unsigned long long>(family.Schedules),
                   static_cast<unsigned long long>(family.Pruned), static_cast<unsigned long long>(family.Most),
                   family.MostName.c_str(), family.Seconds,
                   family.Unexpected == 0 ? (counter ? "all found, as expected" : "all ok") : "UNEXPECTED RESULTS");
        }
    }
    char total[512];
    // The time here is what elapsed since the exploration began, while the family rows add up the
    // seconds of their scenarios, so with several jobs those can exceed it.
    snprintf(total, sizeof total,
             "total: %zu scenarios, %llu schedules explored (%llu more cut short by sleep sets), %zu with a finding, "
             "%zu incomplete, %.1fs%s\n",
             scenarios.size(), static_cast<unsigned long long>(schedules), static_cast<unsigned long long>(pruned),
             findings, incomplete, Now() - start, unexpected == 0 ? "" : "  -- UNEXPECTED RESULTS");
    fputs(total, stdout);
    // Only a file opened above is closed; stdout is left alone.
    if (detail != stdout) {
        fputs(total, detail);
        fclose(detail);
        printf("per-scenario results: %s\n", logPath.c_str());
    }
    return unexpected == 0 ? 0 : 1;
}
