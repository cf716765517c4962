// SPDX-License-Identifier: MIT
// What a rendezvous through the module costs, measured case by case against
// the platform's bare event operations in the same run: ping-pong, the miss
// path, pairs in contention, long queues, and making and closing a handle.
// The results are written by report.cpp.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_platform.h"
#include "bench_status.h"
#include "harness.h"
#include "keyed_module.h"
#include "pair_crew.h"
#include "report.h"
#include "tesmo.h"

namespace bench {
namespace {

// Each use has keys of its own, so that no two cases ever meet (PrimingKey,
// 0x20000, is keyed_module.h's).
constexpr uintptr_t PairKeyBase = 0x10000;
constexpr uintptr_t MissKey = 0x30000;  // never waited on
constexpr uintptr_t TailKeyBase = 0x40000;
constexpr uintptr_t ParkedKeyBase = 0x100000;

// The module as its clients get it: through the import library.
const KeyedModule Imported = {NtWaitForKeyedEvent, NtReleaseKeyedEvent};

// ---- Single-thread cases ---------------------------------------------------

PlainEvent* PollTarget;

void MissOnce()
{
    Expect(PollRelease(Imported, MissKey), StatusTimeout, "release with no waiter");
}

void PollOnce()
{
    if (PollPlainEvent(PollTarget)) {
        std::fprintf(stderr, "a plain event nobody signals was signalled\n");
        std::abort();
    }
}

void CreateAndCloseKeyedEvent()
{
    HANDLE handle = nullptr;
    Expect(NtCreateKeyedEvent(&handle, 0, nullptr, 0), StatusSuccess, "NtCreateKeyedEvent");
    CloseKeyedEventHandle(handle);
}

void CreateAndClosePlainEvent()
{
    ClosePlainEvent(CreatePlainEvent());
}

// ---- Waiters parked on keys of their own, lengthening the waiter queue -----

std::atomic<unsigned> ParkedArrivals{0};

void RunParkedWaiter(uintptr_t key)
{
    ParkedArrivals.fetch_add(1);
    Wait(Imported, key);
}

struct ParkedWaiters {
    std::vector<TestThread*> Threads;

    uintptr_t KeyOfWaiter(size_t index) const { return ParkedKeyBase + index * KeyStride; }

    // Adds waiters until `count` are parked, oldest first in the queue.
    void GrowTo(size_t count)
    {
        while (Threads.size() < count) {
            const uintptr_t key = KeyOfWaiter(Threads.size());
            Threads.push_back(StartThread([key] { RunParkedWaiter(key); }, ThreadStack::Small));
        }
        while (ParkedArrivals.load() != Threads.size()) {
            SleepMilliseconds(1);
        }
        // From arrival to queued is a few instructions; this covers a loaded
        // machine. ReleaseAll() tells whether it was enough.
        SleepMilliseconds(200);
    }

    // Releases every waiter and returns how many were not yet queued.
    size_t ReleaseAll()
    {
        size_t late = 0;
        for (size_t index = 0; index < Threads.size(); ++index) {
            const NTSTATUS status = PollRelease(Imported, KeyOfWaiter(index));
            if (status != StatusSuccess) {
                Expect(status, StatusTimeout, "release of a parked waiter");
                ++late;
                Release(Imported, KeyOfWaiter(index));
            }
        }
        for (TestThread* thread : Threads) {
            JoinThread(thread);
        }
        Threads.clear();
        ParkedArrivals.store(0);
        return late;
    }
};

struct Options {
    Settings Measure;
    std::vector<unsigned> PairCounts{1, 2, 4, 8};
    std::vector<unsigned> QueueLengths{1, 10, 100, 1000};
};

int Main(int argc, char** argv)
{
    Options options;
    options.Measure = ParseSettings(argc, argv, "keyed_bench");
    const Settings& settings = options.Measure;
    std::fprintf(stderr, "keyed_bench: %s; %u repetitions or a multiple, of %u slices of %.0f ms per side\n",
                 BuildName(), settings.Repetitions, settings.SlicesPerRepetition, settings.SliceMilliseconds);
    PrimeThread(Imported);

    std::vector<Row> rows;
    auto measure = [&](Row row, const CaseBody& module, const CaseBody& baseline) {
        const uint64_t start = NowNanoseconds();
        Settings rowSettings = settings;
        rowSettings.Repetitions = settings.Repetitions * row.RepetitionFactor;
        row.Repetitions = rowSettings.Repetitions;
        row.Figures = Compare(module, baseline, rowSettings);
        std::fprintf(stderr, "  %s, %s: %u repetitions, %.1f s\n", row.Shape.c_str(), row.Case.c_str(), row.Repetitions,
                     static_cast<double>(NowNanoseconds() - start) / 1e9);
        rows.push_back(row);
    };

    {
        PairCrew crew(1, PairKeyBase, {Imported});
        measure({.Shape = "ping-pong",
                 .Case = "2 threads, 1 key / 2 events",
                 .PlotLabel = "ping-pong",
                 .Operation = "round trip",
                 .RateUnit = " round trips",
                 .Target = 1.40,
                 .RepetitionFactor = 4},
                OnCrew(crew, &Imported, true), OnCrew(crew, nullptr, true));
    }

    PollTarget = CreatePlainEvent();
    measure(
        {.Shape = "miss path",
         .Case = "release, zero timeout, no waiter / zero-timeout wait",
         .PlotLabel = "miss path",
         .Operation = "call",
         .Target = 1.20,
         .RepetitionFactor = 2},
        [](uint64_t n) { return RunFor(n, MissOnce); }, [](uint64_t n) { return RunFor(n, PollOnce); });
    ClosePlainEvent(PollTarget);

    // The label holds in both builds; bench_platform.h says which calls make and close the plain event.
    measure(
        {.Shape = "create + close",
         .Case = "NtCreateKeyedEvent / a plain event's create, then close",
         .PlotLabel = "create+close",
         .Operation = "pair",
         .Target = 1.10,
         .RepetitionFactor = 3},
        [](uint64_t n) { return RunFor(n, CreateAndCloseKeyedEvent); },
        [](uint64_t n) { return RunFor(n, CreateAndClosePlainEvent); });

    const size_t contentionFirst = rows.size();
    for (unsigned pairs : options.PairCounts) {
        PairCrew crew(pairs, PairKeyBase, {Imported});
        const std::string label = std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs");
        measure({.Shape = "contention",
                 .Case = label + ", distinct keys",
                 .PlotLabel = label,
                 .Operation = "hand-off",
                 .RateUnit = " hand-offs"},
                OnCrew(crew, &Imported, false), OnCrew(crew, nullptr, false));
    }

    const size_t queueFirst = rows.size();
    ParkedWaiters parked;
    for (unsigned length : options.QueueLengths) {
        parked.GrowTo(length - 1);
        // A pair behind the parked waiters: its waits queue at the tail, and
        // every hand-off on its key walks past all of them.
        PairCrew crew(1, TailKeyBase + length * KeyStride, {Imported});
        measure({.Shape = "queue length",
                 .Case = "L = " + std::to_string(length) + " waiters",
                 .PlotLabel = "L=" + std::to_string(length),
                 .Operation = "hand-off"},
                OnCrew(crew, &Imported, false), OnCrew(crew, nullptr, false));
    }
    const size_t late = parked.ReleaseAll();

    WriteResults(rows,
                 {.ContentionFirst = contentionFirst,
                  .PairCounts = options.PairCounts,
                  .QueueFirst = queueFirst,
                  .QueueLengths = options.QueueLengths,
                  .LateParkedWaiters = late},
                 settings);
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv)
{
    return bench::Main(argc, argv);
}
