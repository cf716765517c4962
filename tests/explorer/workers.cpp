// SPDX-License-Identifier: MIT
// The scenarios explored for the command line (workers.h), and the worker
// processes that share them: each sends its outcomes back through a pipe,
// one record per scenario.
#include "workers.h"

#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "reduction.h"
#include "search.h"

// Explores a list of scenarios and gathers one outcome for each, in the calling process or spread
// over forked children. ExploreAll picks the way; both go through ExploreOne, which turns an
// exploration's result into counts and printable text. A child encodes its outcomes into a pipe.
// The parent drains the pipes until they close, reaps the children and only then decodes into the
// caller's vector, which must already hold a slot per scenario. Parent and children share no
// memory, so an Outcome field left out of the encoding would be lost.
double Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {

// Explores the scenario once more without sleep sets, and compares. Without
// a bound the search without sleep sets must reach exactly the same states
// and outcomes; with one, only states and outcomes it reaches too.
void CompareWithUnreduced(const Scenario& scenario, const ExploreOptions& options, int bound,
                          const ExploreResult& reduced, Outcome& outcome)
{
    ExploreOptions full = options;
    full.Reduce = false;
    // Replaces the bound the first exploration ran with, so the two searches may have different
    // bounds.
    full.PreemptionBound = bound;
    const ExploreResult unreduced = Explore(scenario, full);
    outcome.Unreduced = unreduced.Schedules;
    // A bound of 0 still counts as bounded, since it allows no preemptions at all; only a negative
    // one asks for equality.
    const std::string finding = ReductionFinding(reduced, unreduced, bound >= 0);
    if (!finding.empty()) {
        // A mismatch marks the outcome as found although the exploration itself reported nothing.
        outcome.Found = true;
        outcome.Text += finding;
    }
}

Outcome ExploreOne(const Scenario& scenario, const WorkOptions& work)
{
    const double start = Now();
    ExploreOptions options = work.Explore;
    // The comparison needs the states each search reached, and the unreduced run inherits this
    // setting through its copy of the options.
    options.CollectStates = work.CheckReduction;
    const ExploreResult result = Explore(scenario, options);
    Outcome outcome;
    outcome.Schedules = result.Schedules;
    outcome.Pruned = result.PrunedSchedules;
    outcome.Stuck = result.StuckSchedules;
    outcome.Ends = result.OutcomeHashes.size();
    outcome.Complete = result.Complete;
    outcome.Found = result.Found;
    // A replay prints its schedule and steps even when it finds nothing.
    if (result.Found || options.Replay) {
        if (result.Found) {
            outcome.Text += "    finding: " + result.Finding + "\n";
        }
        outcome.Text += "    schedule (choices): " + FormatChoices(result.Choices) + "\n";
        // The choices only fit a search run the same way, so the command repeats the options that
        // change its choice points. The quotes keep the scenario one shell argument.
        outcome.Text += "    replay with: --scenario '" + DescribeScenario(scenario) + "' --replay " +
                        FormatChoices(result.Choices) + (options.EveryOperation ? " --every-op" : "") +
                        (options.Reduce ? "" : " --no-reduction") + "\n";
        outcome.Text += "    steps:\n" + result.Steps;
    } else if (work.CheckReduction && result.Complete) {
        // Reached only after a complete search without a finding: one that stopped early would
        // lack states the unreduced search reaches.
        CompareWithUnreduced(scenario, options, work.CheckReductionBound, result, outcome);
    }
    // Includes the time of the unreduced search, if there was one.
    outcome.Seconds = Now() - start;
    return outcome;
}

// A pipe may take only part of the data per write, hence the loop. Failure ends the whole process,
// so this must run only in a child; the exit status of 3 makes the parent report failure.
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
    // The text's length comes last in the header, so the text itself may contain newlines.
    snprintf(header, sizeof header, "%zu %llu %llu %llu %llu %llu %d %d %.6f %zu\n", index,
             static_cast<unsigned long long>(outcome.Schedules), static_cast<unsigned long long>(outcome.Pruned),
             static_cast<unsigned long long>(outcome.Stuck), static_cast<unsigned long long>(outcome.Ends),
             static_cast<unsigned long long>(outcome.Unreduced), outcome.Complete ? 1 : 0, outcome.Found ? 1 : 0,
             outcome.Seconds, outcome.Text.size());
    return header + outcome.Text;
}

// Accepts empty data, which a worker without scenarios sends. A bad index or a record cut short
// gives false, but the records decoded before it stay in place.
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
        // With the header's newline at 40 and a text of 10 bytes, the next record starts at 51.
        at = end + 1 + length;
    }
    return true;
}

// Explores the scenarios in `jobs` child processes, each taking every
// jobs-th one.
bool ExploreInParallel(const std::vector<Scenario>& scenarios, const WorkOptions& options, int jobs,
                       std::vector<Outcome>& outcomes)
{
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int job = 0; job < jobs; ++job) {
        int ends[2];
        if (pipe(ends) != 0) {
            return false;
        }
        // Output still buffered here would be copied into the child and could be printed twice.
        fflush(stdout);
        const pid_t child = fork();
        if (child < 0) {
            return false;
        }
        if (child == 0) {
            close(ends[0]);
            // With 7 scenarios and 3 jobs, job 0 takes 0, 3 and 6, job 1 takes 1 and 4, job 2
            // takes 2 and 5.
            for (size_t index = static_cast<size_t>(job); index < scenarios.size();
                 index += static_cast<size_t>(jobs)) {
                WriteAll(ends[1], EncodeOutcome(index, ExploreOne(scenarios[index], options)));
            }
            // Leaves without running the exit handlers and stdio flushes inherited from the
            // parent.
            _exit(0);
        }
        // Must precede the next fork: while the parent or a later child held this write end, the
        // pipe would never report its end.
        close(ends[1]);
        pipes.push_back(ends[0]);
        children.push_back(child);
    }
    std::vector<std::string> data(pipes.size());
    size_t open = pipes.size();
    // Reading comes before waitpid because a child blocked on a full pipe could not exit.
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
            // Any event counts, not just POLLIN, since a closed pipe may report only a hang-up.
            if (pipes[job] < 0 || watched[job].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t got = read(pipes[job], buffer, sizeof buffer);
            if (got > 0) {
                // A read can end in the middle of a record, so the pieces are joined here and
                // decoded once the pipe has closed.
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
        // After a failure the loop still reaps the remaining children but no longer decodes their
        // data.
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0 && DecodeOutcomes(data[job], outcomes);
    }
    return ok;
}

}  // namespace

bool ExploreAll(const std::vector<Scenario>& scenarios, const WorkOptions& options, int jobs,
                std::vector<Outcome>& outcomes)
{
    if (jobs > 1 && scenarios.size() > 1) {
        return ExploreInParallel(scenarios, options, jobs, outcomes);
    }
    for (size_t index = 0; index < scenarios.size(); ++index) {
        outcomes[index] = ExploreOne(scenarios[index], options);
    }
    return true;
}
