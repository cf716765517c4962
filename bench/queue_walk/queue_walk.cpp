// SPDX-License-Identifier: MIT
// The module's own queue work for one hand-off as the queue grows, with the
// kernel taken out: the logic's sources over a stub backend on one thread.
// Under Wine a hand-off costs tens to hundreds of microseconds of kernel
// wake-ups, which hide a walk of a few microseconds; here the walk is all
// that is left, so its growth with the queue length shows plainly.
//
// L - 1 waits on keys of their own stay queued, one per nesting level: each
// one's blocked wait calls the stub's hook, which queues the next. At the
// deepest level a wait on the tail key queues behind them all, and its hook
// makes the release that matches it, walking the whole queue.
//
// Usage: queue_walk [--repetitions N] [--slice-ms MS]   timings, table and data
//        queue_walk --count N --length L                exactly N hand-offs
//                                                       (for callgrind)
//        queue_walk --misses N                          N releases that find
//                                                       no waiter
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_status.h"
#include "dll_main.h"
#include "harness.h"
#include "kernel_services.h"
#include "stub_control.h"
#include "tesmo.h"

namespace {

using bench::Expect;
using bench::StatusSuccess;
using bench::StatusTimeout;

constexpr uintptr_t TailKey = 0x40000;
constexpr uintptr_t MissKey = 0x30000;
constexpr uintptr_t ParkedKeyBase = 0x100000;
constexpr uintptr_t KeyStride = 4;

NTSTATUS Call(bool wait, uintptr_t key, bool poll)
{
    int64_t zero = 0;
    PLARGE_INTEGER timeout = poll ? reinterpret_cast<PLARGE_INTEGER>(&zero) : nullptr;
    PVOID keyPointer = reinterpret_cast<PVOID>(key);
    return wait ? NtWaitForKeyedEvent(nullptr, keyPointer, 0, timeout)
                : NtReleaseKeyedEvent(nullptr, keyPointer, 0, timeout);
}

enum class Phase { Building, Measuring };

Phase CurrentPhase = Phase::Building;
size_t ParkedTarget = 0;
size_t ParkedNow = 0;
void (*AtDepth)() = nullptr;

// One hand-off on the tail key: the wait queues behind every parked block
// (walking to the tail), and the hook's release walks the queue to it.
void HandOff()
{
    Expect(Call(true, TailKey, false), StatusSuccess, "wait on the tail key");
}

void Miss()
{
    Expect(Call(false, MissKey, true), StatusTimeout, "release with no waiter");
}

void ParkOneMore();

void OnBlockedWait()
{
    if (CurrentPhase == Phase::Measuring) {
        Expect(Call(false, TailKey, false), StatusSuccess, "release on the tail key");
    } else {
        ParkOneMore();
    }
}

void ParkOneMore()
{
    if (ParkedNow == ParkedTarget) {
        CurrentPhase = Phase::Measuring;
        AtDepth();
        CurrentPhase = Phase::Building;
        return;
    }
    // A page of its own for each parked block, as blocks in the frames of
    // separate threads have.
    volatile char spread[4096];
    spread[0] = 0;
    const uintptr_t key = ParkedKeyBase + ParkedNow * KeyStride;
    ++ParkedNow;
    // Queued until the hook below it returns unsignalled; then withdrawn.
    Expect(Call(true, key, false), StatusTimeout, "parked wait");
    (void)spread[0];
}

// Runs atDepth() with length - 1 blocks parked in the waiter queue.
void WithQueueLength(size_t length, void (*atDepth)())
{
    ParkedTarget = length - 1;
    ParkedNow = 0;
    AtDepth = atDepth;
    CurrentPhase = Phase::Building;
    ParkOneMore();
}

bench::Settings Timing;
std::vector<double> Samples;

void MeasureAtDepth()
{
    const auto slice = static_cast<uint64_t>(Timing.SliceMilliseconds * 1e6);
    bench::RunFor(slice, HandOff);
    Samples.clear();
    for (unsigned i = 0; i < Timing.Repetitions; ++i) {
        const bench::Sample sample = bench::RunFor(slice, HandOff);
        Samples.push_back(static_cast<double>(sample.Nanoseconds) / static_cast<double>(sample.Operations));
    }
}

uint64_t CountedHandOffs = 0;

void CountAtDepth()
{
    for (uint64_t i = 0; i < CountedHandOffs; ++i) {
        HandOff();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Timing.Repetitions = 15;
    Timing.SliceMilliseconds = 20;
    uint64_t count = 0;
    size_t length = 1;
    uint64_t misses = 0;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--repetitions") == 0 && hasValue) {
            Timing.Repetitions = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argv[i], "--slice-ms") == 0 && hasValue) {
            Timing.SliceMilliseconds = std::max(0.1, std::atof(argv[++i]));
        } else if (std::strcmp(argv[i], "--count") == 0 && hasValue) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--length") == 0 && hasValue) {
            length = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--misses") == 0 && hasValue) {
            misses = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: queue_walk [--repetitions N] [--slice-ms MS] | --count N --length L | "
                         "--misses N\n");
            return 2;
        }
    }

    StubBlockedWaitHook = OnBlockedWait;
    if (DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == 0) {
        std::fprintf(stderr, "attach refused\n");
        return 1;
    }

    if (misses != 0) {
        for (uint64_t i = 0; i < misses; ++i) {
            Miss();
        }
    } else if (count != 0) {
        CountedHandOffs = count;
        WithQueueLength(length, CountAtDepth);
    } else {
        const std::vector<size_t> lengths{1, 10, 100, 1000};
        std::vector<bench::Summary> results;
        for (size_t queueLength : lengths) {
            WithQueueLength(queueLength, MeasureAtDepth);
            results.push_back(bench::Summarise(Samples));
        }
        std::printf(
            "Queue work of one hand-off, kernel taken out (the module's sources over a stub backend, "
            "one thread, native build). Medians over %u repetitions of %.0f ms, after a warm-up.\n\n",
            Timing.Repetitions, Timing.SliceMilliseconds);
        std::printf("| Queued waiters L | ns per hand-off (min – max) | ns per queued waiter over L = 1 |\n");
        std::printf("|---|---|---|\n");
        FILE* data = std::fopen("bench-queue-walk.dat", "w");
        if (data == nullptr) {
            std::fprintf(stderr, "cannot write bench-queue-walk.dat\n");
            return 1;
        }
        std::fprintf(data, "# length median_ns min_ns max_ns\n");
        for (size_t i = 0; i < lengths.size(); ++i) {
            const bench::Summary& result = results[i];
            std::string step = "";
            if (i > 0) {
                char text[32];
                std::snprintf(text, sizeof text, "%.2f",
                              (result.Median - results[0].Median) / static_cast<double>(lengths[i] - lengths[0]));
                step = text;
            }
            std::printf("| %zu | %.1f (%.1f – %.1f) | %s |\n", lengths[i], result.Median, result.Min, result.Max,
                        step.c_str());
            std::fprintf(data, "%zu %.2f %.2f %.2f\n", lengths[i], result.Median, result.Min, result.Max);
        }
        std::fclose(data);
    }
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    return 0;
}
