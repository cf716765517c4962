// SPDX-License-Identifier: MIT
// keyed_event_explorer: explores every schedule of the built-in scenarios (or
// of those selected) and prints, per scenario, the schedules explored and the
// result. Exit status 0 when every scenario ends as expected.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "explorer.h"
#include "scenario.h"

namespace {

const char Usage[] =
    "usage: keyed_event_explorer [options]\n"
    "  --list               list the scenarios and exit\n"
    "  --filter TEXT        only scenarios whose family or name contains TEXT (repeatable)\n"
    "  --scenario NAME      only the scenario with this exact name\n"
    "  --counter            the scenarios a kernel without the consuming wait must fail;\n"
    "                       each must end with a finding\n"
    "  --bound N            at most N preemptions per schedule (default: each scenario's own)\n"
    "  --unbounded          no preemption bound\n"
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

double Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool CheckReduction = false;
// Without a bound the search without sleep sets must reach exactly the same
// states and outcomes; with one, only states and outcomes it reaches too.
int CheckReductionBound = -1;

// Explores the scenario once more without sleep sets, and compares.
void CompareWithUnreduced(const Scenario& scenario, const ExploreOptions& options, const ExploreResult& reduced,
                          Outcome& outcome)
{
    ExploreOptions full = options;
    full.Reduce = false;
    full.PreemptionBound = CheckReductionBound;
    const ExploreResult unreduced = Explore(scenario, full);
    outcome.Unreduced = unreduced.Schedules;
    const std::string finding = ReductionFinding(reduced, unreduced, CheckReductionBound >= 0);
    if (!finding.empty()) {
        outcome.Found = true;
        outcome.Text += finding;
    }
}

Outcome ExploreOne(const Scenario& scenario, const ExploreOptions& given)
{
    const double start = Now();
    ExploreOptions options = given;
    options.CollectStates = CheckReduction;
    const ExploreResult result = Explore(scenario, options);
    Outcome outcome;
    outcome.Schedules = result.Schedules;
    outcome.Pruned = result.PrunedSchedules;
    outcome.Stuck = result.StuckSchedules;
    outcome.Ends = result.OutcomeHashes.size();
    outcome.Complete = result.Complete;
    outcome.Found = result.Found;
    if (result.Found || options.Replay) {
        if (result.Found) {
            outcome.Text += "    finding: " + result.Finding + "\n";
        }
        outcome.Text += "    schedule (choices): " + FormatChoices(result.Choices) + "\n";
        outcome.Text += "    replay with: --scenario '" + DescribeScenario(scenario) + "' --replay " +
                        FormatChoices(result.Choices) + (options.EveryOperation ? " --every-op" : "") +
                        (options.Reduce ? "" : " --no-reduction") + "\n";
        outcome.Text += "    steps:\n" + result.Steps;
    } else if (CheckReduction && result.Complete) {
        CompareWithUnreduced(scenario, options, result, outcome);
    }
    outcome.Seconds = Now() - start;
    return outcome;
}

void WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written <= 0) {
            _exit(3);
        }
        done += static_cast<size_t>(written);
    }
}

// One record per scenario: a header line, then the text.
std::string EncodeOutcome(size_t index, const Outcome& outcome)
{
    char header[160];
    snprintf(header, sizeof header, "%zu %llu %llu %llu %llu %llu %d %d %.6f %zu\n", index,
             static_cast<unsigned long long>(outcome.Schedules), static_cast<unsigned long long>(outcome.Pruned),
             static_cast<unsigned long long>(outcome.Stuck), static_cast<unsigned long long>(outcome.Ends),
             static_cast<unsigned long long>(outcome.Unreduced), outcome.Complete ? 1 : 0, outcome.Found ? 1 : 0,
             outcome.Seconds, outcome.Text.size());
    return header + outcome.Text;
}

bool DecodeOutcomes(const std::string& data, std::vector<Outcome>& outcomes)
{
    size_t at = 0;
    while (at < data.size()) {
        const size_t end = data.find('\n', at);
        if (end == std::string::npos) {
            return false;
        }
        size_t index = 0;
        unsigned long long counts[5] = {};
        int complete = 0;
        int found = 0;
        double seconds = 0;
        size_t length = 0;
        if (sscanf(data.c_str() + at, "%zu %llu %llu %llu %llu %llu %d %d %lf %zu", &index, &counts[0], &counts[1],
                   &counts[2], &counts[3], &counts[4], &complete, &found, &seconds, &length) != 10 ||
            index >= outcomes.size() || end + 1 + length > data.size()) {
            return false;
        }
        Outcome& outcome = outcomes[index];
        outcome.Schedules = counts[0];
        outcome.Pruned = counts[1];
        outcome.Stuck = counts[2];
        outcome.Ends = counts[3];
        outcome.Unreduced = counts[4];
        outcome.Complete = complete != 0;
        outcome.Found = found != 0;
        outcome.Seconds = seconds;
        outcome.Text = data.substr(end + 1, length);
        at = end + 1 + length;
    }
    return true;
}

// Explores the scenarios in `jobs` child processes, each taking every
// jobs-th one.
bool ExploreInParallel(const std::vector<Scenario>& scenarios, const ExploreOptions& options, int jobs,
                       std::vector<Outcome>& outcomes)
{
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int job = 0; job < jobs; ++job) {
        int ends[2];
        if (pipe(ends) != 0) {
            return false;
        }
        fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            return false;
        }
        if (child == 0) {
            close(ends[0]);
            for (size_t index = static_cast<size_t>(job); index < scenarios.size(); index += static_cast<size_t>(jobs)) {
                WriteAll(ends[1], EncodeOutcome(index, ExploreOne(scenarios[index], options)));
            }
            _exit(0);
        }
        close(ends[1]);
        pipes.push_back(ends[0]);
        children.push_back(child);
    }
    std::vector<std::string> data(pipes.size());
    size_t open = pipes.size();
    while (open > 0) {
        // Closed pipes stay in place as -1, which poll() passes over.
        std::vector<pollfd> watched;
        for (int fd : pipes) {
            watched.push_back({fd, POLLIN, 0});
        }
        if (poll(watched.data(), watched.size(), -1) < 0) {
            return false;
        }
        for (size_t job = 0; job < pipes.size(); ++job) {
            if (pipes[job] < 0 || watched[job].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t got = read(pipes[job], buffer, sizeof buffer);
            if (got > 0) {
                data[job].append(buffer, static_cast<size_t>(got));
            } else {
                close(pipes[job]);
                pipes[job] = -1;
                --open;
            }
        }
    }
    bool ok = true;
    for (size_t job = 0; job < children.size(); ++job) {
        int status = 0;
        waitpid(children[job], &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && DecodeOutcomes(data[job], outcomes);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    ExploreOptions options;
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
            CheckReduction = true;
        } else if (argument == "--check-reduction-bound" && hasValue) {
            CheckReduction = true;
            CheckReductionBound = atoi(argv[++index]);
        } else if (argument == "--unbounded") {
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
            fputs(Usage, argument == "--help" ? stdout : stderr);
            return argument == "--help" ? 0 : 2;
        }
    }

    std::vector<Scenario> scenarios;
    for (Scenario& scenario : counter ? ConsumeSignalScenarios() : BuiltInScenarios()) {
        const std::string name = DescribeScenario(scenario);
        bool chosen = filters.empty();
        for (const std::string& filter : filters) {
            chosen = chosen || name.find(filter) != std::string::npos || scenario.Family.find(filter) != std::string::npos;
        }
        if ((exact.empty() || name == exact) && chosen) {
            scenarios.push_back(scenario);
        }
    }
    if (list) {
        for (size_t index = 0; index < scenarios.size(); ++index) {
            printf("%5zu  %-22s %s\n", index, scenarios[index].Family.c_str(), DescribeScenario(scenarios[index]).c_str());
        }
        return 0;
    }
    if (scenarios.empty()) {
        fprintf(stderr, "keyed_event_explorer: no scenario selected\n");
        return 2;
    }
    if (!replay.empty()) {
        if (scenarios.size() != 1 || !ParseChoices(replay, options.Choices)) {
            fprintf(stderr, "keyed_event_explorer: --replay needs one scenario and a list of choices\n");
            return 2;
        }
        options.Replay = true;
    }

    const double start = Now();
    std::vector<Outcome> outcomes(scenarios.size());
    if (jobs > 1 && scenarios.size() > 1) {
        if (!ExploreInParallel(scenarios, options, jobs, outcomes)) {
            fprintf(stderr, "keyed_event_explorer: a worker process failed\n");
            return 3;
        }
    } else {
        for (size_t index = 0; index < scenarios.size(); ++index) {
            outcomes[index] = ExploreOne(scenarios[index], options);
        }
    }

    // Per-scenario lines go to the log, if there is one; findings and the
    // summaries to the console as well.
    FILE* detail = stdout;
    if (!logPath.empty()) {
        detail = fopen(logPath.c_str(), "w");
        if (detail == nullptr) {
            fprintf(stderr, "keyed_event_explorer: cannot write %s\n", logPath.c_str());
            return 2;
        }
    }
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
        incomplete += !outcome.Found && !outcome.Complete ? 1 : 0;
        const bool expected = counter ? outcome.Found : !outcome.Found && outcome.Complete;
        unexpected += expected ? 0 : 1;
        if (families.empty() || families.back().Name != scenario.Family) {
            families.push_back({});
            families.back().Name = scenario.Family;
        }
        FamilyTotal& family = families.back();
        ++family.Scenarios;
        family.Schedules += outcome.Schedules;
        family.Pruned += outcome.Pruned;
        family.Seconds += outcome.Seconds;
        family.Unexpected += expected ? 0 : 1;
        if (outcome.Schedules > family.Most) {
            family.Most = outcome.Schedules;
            family.MostName = name;
        }
        const char* result = outcome.Found ? (counter ? "found, as expected" : "FINDING")
                                           : !outcome.Complete ? "INCOMPLETE"
                                                               : (counter ? "NOT FOUND" : "ok");
        if (quiet && expected && !options.Replay) {
            continue;
        }
        const int bound = options.PreemptionBound != -2 ? options.PreemptionBound : scenario.PreemptionBound;
        std::string line;
        char text[512];
        snprintf(text, sizeof text, "%-24s %-46s %-9s %9llu schedules %8llu cut short %4llu ends  %7.3fs  %s",
                 scenario.Family.c_str(), name.c_str(), bound < 0 ? "unbounded" : ("bound " + std::to_string(bound)).c_str(),
                 static_cast<unsigned long long>(outcome.Schedules), static_cast<unsigned long long>(outcome.Pruned),
                 static_cast<unsigned long long>(outcome.Ends), outcome.Seconds, result);
        line += text;
        if (CheckReduction && outcome.Unreduced != 0) {
            line += "  (" + std::to_string(outcome.Unreduced) + " schedules without sleep sets)";
        }
        if (outcome.Stuck != 0) {
            line += "  (" + std::to_string(outcome.Stuck) + " end with a call blocked for good)";
        }
        line += "\n" + outcome.Text;
        fputs(line.c_str(), detail);
        if (detail != stdout && !expected) {
            fputs(line.c_str(), stdout);
        }
    }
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
    snprintf(total, sizeof total,
             "total: %zu scenarios, %llu schedules explored (%llu more cut short by sleep sets), %zu with a finding, "
             "%zu incomplete, %.1fs%s\n",
             scenarios.size(), static_cast<unsigned long long>(schedules), static_cast<unsigned long long>(pruned),
             findings, incomplete, Now() - start, unexpected == 0 ? "" : "  -- UNEXPECTED RESULTS");
    fputs(total, stdout);
    if (detail != stdout) {
        fputs(total, detail);
        fclose(detail);
        printf("per-scenario results: %s\n", logPath.c_str());
    }
    return unexpected == 0 ? 0 : 1;
}
