// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bench {

// Turns timed slices of work into per-operation figures that can be compared despite a noisy
// machine. Compare and CompareVariants both go through RepeatAll, which calls Repeat once per
// repetition; Repeat pools a variant's slices in a Totals and yields one time for each variant.
// Entry i of every variant's list comes from the same repetition, and the ratios, excesses and
// speedups rely on that pairing. RunFor is the slice loop for a case that is one plain function,
// and nothing is kept between calls.
uint64_t NowNanoseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void SleepMilliseconds(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Settings ParseSettings(int argc, char** argv, const char* program)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // An option given last without its value matches no branch that needs one, so it ends in
        // the usage message.
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argument, "--repetitions") == 0 && hasValue) {
            // Text that is not a number reads as 0 and is raised to 1, so there is at least one
            // repetition to summarise.
            settings.Repetitions = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argument, "--slices") == 0 && hasValue) {
            settings.SlicesPerRepetition = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argument, "--slice-ms") == 0 && hasValue) {
            settings.SliceMilliseconds = std::max(0.1, std::atof(argv[++i]));
        } else if (std::strcmp(argument, "--quick") == 0) {
            // Options apply in order: "--quick --repetitions 9" runs 9 repetitions of 2 slices,
            // the reverse order runs 5.
            settings.Repetitions = 5;
            settings.SlicesPerRepetition = 2;
        } else {
            std::fprintf(stderr, "usage: %s [--repetitions N] [--slices N per repetition] [--slice-ms MS] [--quick]\n",
                         program);
            std::exit(2);
        }
    }
    return settings;
}

// Sorts its own copy, so the caller's list stays in the order the repetitions ran. The list must
// not be empty. For an even count the two middle values are averaged: 4, 1, 3, 2 gives 2.5.
Summary Summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t count = values.size();
    const double median = count % 2 == 1 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
    return {median, values.front(), values.back()};
}

double Quantile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    // For 10, 20, 30, 40 and a fraction of 0.25 the position is 0.75, which gives 10 + 10 * 0.75 =
    // 17.5. An empty list would wrap the size.
    const double position = fraction * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(position);
    // Held to the last index, since a fraction of 1 would otherwise read one past the end.
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
}

Sample RunFor(uint64_t nanoseconds, void (*operation)())
{
    // A batch grows until it lasts this long; then the clock is read about
    // once per this many nanoseconds.
    constexpr uint64_t BatchNanoseconds = 20000;
    const uint64_t start = NowNanoseconds();
    uint64_t now = start;
    uint64_t operations = 0;
    uint64_t batch = 1;
    while (now - start < nanoseconds) {
        const uint64_t batchStart = now;
        for (uint64_t i = 0; i < batch; ++i) {
            operation();
        }
        operations += batch;
        now = NowNanoseconds();
        // An operation of 100 ns doubles the batch up to 256, which lasts about 25.6 microseconds,
        // and it stays there. The last batch may overrun the slice.
        if (now - batchStart < BatchNanoseconds) {
            batch *= 2;
        }
    }
    // The time actually elapsed, not the time asked for, so the overrun is counted along with its
    // operations.
    return {operations, now - start};
}

namespace {

struct Totals {
    uint64_t Operations = 0;
    uint64_t Nanoseconds = 0;

    void Add(const Sample& sample)
    {
        Operations += sample.Operations;
        Nanoseconds += sample.Nanoseconds;
    }

    double PerOperation() const
    {
        // With no operations completed the divisor becomes 1 rather than 0.
        return static_cast<double>(Nanoseconds) / static_cast<double>(std::max<uint64_t>(1, Operations));
    }
};

// One repetition: each variant's nanoseconds per operation. Within a round
// of slices the variants run in turn from `first` on.
std::vector<double> Repeat(const std::vector<const CaseBody*>& variants, const Settings& settings, size_t first)
{
    const auto slice = static_cast<uint64_t>(settings.SliceMilliseconds * 1e6);
    std::vector<Totals> totals(variants.size());
    for (unsigned i = 0; i < settings.SlicesPerRepetition; ++i) {
        for (size_t turn = 0; turn < variants.size(); ++turn) {
            // With two variants and first = 1 the order is 1, 0, 1, 0. Totals are indexed by
            // variant, so the turn order does not affect where results land.
            const size_t variant = (first + turn) % variants.size();
            totals[variant].Add((*variants[variant])(slice));
        }
    }
    std::vector<double> times;
    for (const Totals& total : totals) {
        times.push_back(total.PerOperation());
    }
    return times;
}

// One warm-up repetition, then Repetitions of them: each variant's
// nanoseconds per operation in each repetition, the first to run moving on by
// one from one repetition to the next.
std::vector<std::vector<double>> RepeatAll(const std::vector<const CaseBody*>& variants, const Settings& settings)
{
    // The warm-up's times are dropped.
    Repeat(variants, settings, 0);
    std::vector<std::vector<double>> times(variants.size());
    for (unsigned repetition = 0; repetition < settings.Repetitions; ++repetition) {
        const std::vector<double> repetitionTimes = Repeat(variants, settings, repetition % variants.size());
        for (size_t variant = 0; variant < variants.size(); ++variant) {
            times[variant].push_back(repetitionTimes[variant]);
        }
    }
    return times;
}

}  // namespace

Comparison Compare(const CaseBody& module, const CaseBody& baseline, const Settings& settings)
{
    const std::vector<std::vector<double>> times = RepeatAll({&module, &baseline}, settings);
    const std::vector<double>& moduleTimes = times[0];
    const std::vector<double>& baselineTimes = times[1];
    std::vector<double> ratios;
    std::vector<double> excesses;
    for (size_t i = 0; i < moduleTimes.size(); ++i) {
        // Divided per repetition before summarising, so the median ratio need not equal the ratio
        // of the two medians. Times of 300 and 200 ns give a ratio of 1.5 and an excess of 100.
        ratios.push_back(moduleTimes[i] / baselineTimes[i]);
        excesses.push_back(moduleTimes[i] - baselineTimes[i]);
    }
    // Named field by field: harness.cpp also builds as C++17 (queue_walk).
    Comparison comparison;
    comparison.Module = Summarise(moduleTimes);
    comparison.Baseline = Summarise(baselineTimes);
    comparison.Ratio = Summarise(ratios);
    comparison.RatioLowerQuartile = Quantile(ratios, 0.25);
    comparison.RatioUpperQuartile = Quantile(ratios, 0.75);
    comparison.Excess = Summarise(excesses);
    comparison.ModuleSamples = moduleTimes;
    comparison.BaselineSamples = baselineTimes;
    return comparison;
}

// Needs at least one variant, because the starting index is taken modulo their number. The bodies
// are borrowed by pointer, not copied.
std::vector<VariantFigures> CompareVariants(const std::vector<CaseBody>& variants, const Settings& settings)
{
    std::vector<const CaseBody*> bodies;
    for (const CaseBody& variant : variants) {
        bodies.push_back(&variant);
    }
    const std::vector<std::vector<double>> times = RepeatAll(bodies, settings);
    std::vector<VariantFigures> figures;
    for (size_t variant = 0; variant < variants.size(); ++variant) {
        std::vector<double> speedups;
        for (size_t repetition = 0; repetition < times[variant].size(); ++repetition) {
            // Variant 0 is divided by itself and comes out as 1; a variant taking 150 ns against
            // its 300 scores 2.
            speedups.push_back(times[0][repetition] / times[variant][repetition]);
        }
        figures.push_back({Summarise(times[variant]), Summarise(speedups)});
    }
    return figures;
}

}  // namespace bench
