// SPDX-License-Identifier: MIT
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace bench {

uint64_t NowNanoseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void SleepMilliseconds(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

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
    const double position = fraction * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(position);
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
        if (now - batchStart < BatchNanoseconds) {
            batch *= 2;
        }
    }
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
        return static_cast<double>(Nanoseconds) / static_cast<double>(std::max<uint64_t>(1, Operations));
    }
};

// One repetition: returns module and baseline nanoseconds per operation.
std::pair<double, double> Repeat(const CaseBody& module, const CaseBody& baseline, const Settings& settings,
                                 bool baselineFirst)
{
    const auto slice = static_cast<uint64_t>(settings.SliceMilliseconds * 1e6);
    Totals moduleTotals;
    Totals baselineTotals;
    for (unsigned i = 0; i < settings.SlicesPerRepetition; ++i) {
        if (baselineFirst) {
            baselineTotals.Add(baseline(slice));
            moduleTotals.Add(module(slice));
        } else {
            moduleTotals.Add(module(slice));
            baselineTotals.Add(baseline(slice));
        }
    }
    return {moduleTotals.PerOperation(), baselineTotals.PerOperation()};
}

}  // namespace

Comparison Compare(const CaseBody& module, const CaseBody& baseline, const Settings& settings)
{
    Repeat(module, baseline, settings, false);

    std::vector<double> moduleTimes;
    std::vector<double> baselineTimes;
    for (unsigned repetition = 0; repetition < settings.Repetitions; ++repetition) {
        const auto [moduleTime, baselineTime] = Repeat(module, baseline, settings, repetition % 2 == 1);
        moduleTimes.push_back(moduleTime);
        baselineTimes.push_back(baselineTime);
    }
    std::vector<double> ratios;
    std::vector<double> excesses;
    for (size_t i = 0; i < moduleTimes.size(); ++i) {
        ratios.push_back(moduleTimes[i] / baselineTimes[i]);
        excesses.push_back(moduleTimes[i] - baselineTimes[i]);
    }
    return {Summarise(moduleTimes), Summarise(baselineTimes), Summarise(ratios), Quantile(ratios, 0.25),
            Quantile(ratios, 0.75), Summarise(excesses), moduleTimes, baselineTimes};
}

}  // namespace bench
