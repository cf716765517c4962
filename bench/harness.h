/* SPDX-License-Identifier: MIT */
// A small measuring harness for a noisy machine. The module's case and its
// baseline run in short alternating slices, so that whatever state the
// machine is in falls on both alike; a repetition adds up several slices of
// each side, and the figures are the median, minimum and maximum time per
// operation over the repetitions, after a warm-up.
#ifndef TESMO_BENCH_HARNESS_H
#define TESMO_BENCH_HARNESS_H

#include <cstdint>
#include <functional>
#include <vector>

namespace bench {

// What one slice of a case did: how many operations, in how many nanoseconds.
struct Sample {
    uint64_t Operations;
    uint64_t Nanoseconds;
};

// Runs the case for about `nanoseconds` and says how many operations it
// completed and how long they took. Set-up that is not part of the operation
// (waking the threads that run it) stays outside the time.
using CaseBody = std::function<Sample(uint64_t nanoseconds)>;

// Nanoseconds per operation over the repetitions.
struct Summary {
    double Median;
    double Min;
    double Max;
};

struct Comparison {
    Summary Module;
    Summary Baseline;
    // Module over baseline within each repetition: both sides ran in the same
    // stretch of time, so the machine's changes of pace cancel out.
    Summary Ratio;
    double RatioLowerQuartile;
    double RatioUpperQuartile;
    // Module minus baseline within each repetition, in nanoseconds per
    // operation: what the module adds to the bare operation.
    Summary Excess;
    // Nanoseconds per operation of each repetition, in the order they ran.
    std::vector<double> ModuleSamples;
    std::vector<double> BaselineSamples;
};

struct Settings {
    unsigned Repetitions = 21;
    unsigned SlicesPerRepetition = 5;
    double SliceMilliseconds = 10;
};

// The settings a benchmark's command line gives: [--repetitions N]
// [--slices N per repetition] [--slice-ms MS] [--quick]. Stops the process
// with its usage on anything else.
Settings ParseSettings(int argc, char** argv, const char* program);

// One warm-up repetition, then Repetitions of both sides, slice by slice in
// turn (module, baseline, module, ...; every other repetition starts with the
// baseline).
Comparison Compare(const CaseBody& module, const CaseBody& baseline, const Settings& settings);

// The same case through several variants (builds of the module, say), which
// run slice by slice in turn within each repetition, the first to run moving
// on by one from one repetition to the next; after one warm-up repetition.
struct VariantFigures {
    Summary Time;  // nanoseconds per operation
    // The first variant's time over this one's, within each repetition: this
    // variant's throughput in multiples of the first's (above 1: faster).
    Summary Speedup;
};
std::vector<VariantFigures> CompareVariants(const std::vector<CaseBody>& variants, const Settings& settings);

Summary Summarise(std::vector<double> values);

// The value below which `fraction` of the values lie, by linear interpolation.
double Quantile(std::vector<double> values, double fraction);

// Runs operation() over and over for about `nanoseconds`, reading the clock
// only between runs of a growing batch, so that the clock costs next to
// nothing even for a cheap operation.
Sample RunFor(uint64_t nanoseconds, void (*operation)());

// A monotonic clock in nanoseconds, cheap enough to read once per sample
// (std::chrono::steady_clock: QueryPerformanceCounter on Windows).
uint64_t NowNanoseconds();

void SleepMilliseconds(uint32_t milliseconds);

}  // namespace bench

#endif
