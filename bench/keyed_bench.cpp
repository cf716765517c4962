// SPDX-License-Identifier: MIT
// What a rendezvous through the module costs, measured case by case against
// the platform's bare event operations in the same run: ping-pong, the miss
// path, pairs in contention, long queues, and making and closing a handle.
// The results are written by report.cpp.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_platform.h"
#include "bench_status.h"
#include "harness.h"
#include "report.h"
#include "tesmo.h"

namespace bench {
namespace {

// Each use has keys of its own, so that no two cases ever meet.
constexpr uintptr_t PairKeyBase = 0x10000;
constexpr uintptr_t PrimingKey = 0x20000;  // never waited on
constexpr uintptr_t MissKey = 0x30000;     // never waited on
constexpr uintptr_t TailKeyBase = 0x40000;
constexpr uintptr_t ParkedKeyBase = 0x100000;
constexpr uintptr_t KeyStride = 4;

PVOID KeyOf(uintptr_t key)
{
    return reinterpret_cast<PVOID>(key);
}

void Wait(uintptr_t key)
{
    Expect(NtWaitForKeyedEvent(nullptr, KeyOf(key), 0, nullptr), StatusSuccess, "wait");
}

void Release(uintptr_t key)
{
    Expect(NtReleaseKeyedEvent(nullptr, KeyOf(key), 0, nullptr), StatusSuccess, "release");
}

// A release that pairs only with a waiter already blocked on key.
NTSTATUS PollRelease(uintptr_t key)
{
    // The module copies the timeout out whole: a plain 64-bit zero serves.
    int64_t zero = 0;
    return NtReleaseKeyedEvent(nullptr, KeyOf(key), 0, reinterpret_cast<PLARGE_INTEGER>(&zero));
}

// A thread's first call makes its wake event; a miss on a key nobody waits on
// makes it outside the timed part and leaves no trace.
void PrimeThread()
{
    Expect(PollRelease(PrimingKey), StatusTimeout, "priming release");
}

// ---- Pairs of threads handing off to each other --------------------------

enum class Kind { Keyed, Plain };

// N pairs of threads that live for a whole comparison and run one slice at a
// time, through the module (pair i on key keyBase + i) or through two plain
// events of their own. In a slice, each pair's first thread hands off to the
// second and back until the slice's deadline, then tells the second to stop.
class PairCrew {
public:
    PairCrew(unsigned pairs, uintptr_t keyBase) : pairs_(pairs)
    {
        for (unsigned i = 0; i < pairs; ++i) {
            pairs_[i].Key = keyBase + i * KeyStride;
            pairs_[i].ToSecond = CreatePlainEvent();
            pairs_[i].ToFirst = CreatePlainEvent();
        }
        allDone_ = CreatePlainEvent();
        members_.resize(2 * pairs);
        for (unsigned i = 0; i < members_.size(); ++i) {
            members_[i].Crew = this;
            members_[i].OwnPair = &pairs_[i / 2];
            members_[i].First = i % 2 == 0;
            members_[i].Start = CreatePlainEvent();
            members_[i].Thread = StartThread(RunMember, &members_[i]);
        }
    }

    PairCrew(const PairCrew&) = delete;
    PairCrew& operator=(const PairCrew&) = delete;

    ~PairCrew()
    {
        quit_ = true;
        for (Member& member : members_) {
            SignalPlainEvent(member.Start);
        }
        for (Member& member : members_) {
            JoinThread(member.Thread);
            ClosePlainEvent(member.Start);
        }
        for (Pair& pair : pairs_) {
            ClosePlainEvent(pair.ToSecond);
            ClosePlainEvent(pair.ToFirst);
        }
        ClosePlainEvent(allDone_);
    }

    // One slice; an operation is a hand-off, counted over all pairs. The time
    // runs from the start signal until the last pair's last round trip.
    Sample Run(Kind mechanism, uint64_t nanoseconds)
    {
        mechanism_ = mechanism;
        ready_.store(0);
        done_.store(0);
        for (Pair& pair : pairs_) {
            pair.Stop.store(false);
        }
        for (Member& member : members_) {
            SignalPlainEvent(member.Start);
        }
        while (ready_.load() != members_.size()) {
            YieldThread();
        }
        const uint64_t start = NowNanoseconds();
        deadline_ = start + nanoseconds;
        go_.store(true, std::memory_order_release);
        WaitPlainEvent(allDone_);
        go_.store(false);

        uint64_t handOffs = 0;
        uint64_t end = start;
        for (const Pair& pair : pairs_) {
            handOffs += 2 * pair.RoundTrips;
            end = std::max(end, pair.End);
        }
        return {handOffs, end - start};
    }

private:
    struct Pair {
        uintptr_t Key = 0;
        PlainEvent* ToSecond = nullptr;
        PlainEvent* ToFirst = nullptr;
        std::atomic<bool> Stop{false};
        uint64_t RoundTrips = 0;
        uint64_t End = 0;
    };

    struct Member {
        PairCrew* Crew = nullptr;
        Pair* OwnPair = nullptr;
        bool First = false;
        PlainEvent* Start = nullptr;
        BenchThread* Thread = nullptr;
    };

    static void RunMember(void* context)
    {
        Member& member = *static_cast<Member*>(context);
        PairCrew& crew = *member.Crew;
        PrimeThread();
        for (;;) {
            WaitPlainEvent(member.Start);
            if (crew.quit_) {
                return;
            }
            crew.ready_.fetch_add(1);
            while (!crew.go_.load(std::memory_order_acquire)) {
                YieldThread();
            }
            if (member.First) {
                crew.RunFirst(*member.OwnPair);
            } else {
                crew.RunSecond(*member.OwnPair);
            }
            if (crew.done_.fetch_add(1) + 1 == crew.members_.size()) {
                SignalPlainEvent(crew.allDone_);
            }
        }
    }

    // One key, both directions: each hand-off is one rendezvous, in which the
    // pair's first thread releases and its second waits.
    static void Rendezvous(const Pair& pair, bool firstThread)
    {
        if (firstThread) {
            Release(pair.Key);
        } else {
            Wait(pair.Key);
        }
    }

    void HandOff(Pair& pair, bool toSecond)
    {
        if (mechanism_ == Kind::Keyed) {
            Rendezvous(pair, toSecond);
        } else {
            // The floor: one signal and one kernel wake-up per hand-off.
            SignalPlainEvent(toSecond ? pair.ToSecond : pair.ToFirst);
        }
    }

    void Receive(Pair& pair, bool atSecond)
    {
        if (mechanism_ == Kind::Keyed) {
            Rendezvous(pair, !atSecond);
        } else {
            WaitPlainEvent(atSecond ? pair.ToSecond : pair.ToFirst);
        }
    }

    void RunFirst(Pair& pair)
    {
        uint64_t roundTrips = 0;
        for (;;) {
            const uint64_t now = NowNanoseconds();
            if (now >= deadline_) {
                pair.RoundTrips = roundTrips;
                pair.End = now;
                pair.Stop.store(true, std::memory_order_release);
                HandOff(pair, true);
                return;
            }
            HandOff(pair, true);
            Receive(pair, false);
            ++roundTrips;
        }
    }

    void RunSecond(Pair& pair)
    {
        for (;;) {
            Receive(pair, true);
            if (pair.Stop.load(std::memory_order_acquire)) {
                return;
            }
            HandOff(pair, false);
        }
    }

    std::vector<Pair> pairs_;
    std::vector<Member> members_;
    PlainEvent* allDone_ = nullptr;
    Kind mechanism_ = Kind::Keyed;
    uint64_t deadline_ = 0;
    std::atomic<unsigned> ready_{0};
    std::atomic<unsigned> done_{0};
    std::atomic<bool> go_{false};
    bool quit_ = false;
};

// A comparison of the module against plain events on one crew.
struct CrewCase {
    CaseBody Module;
    CaseBody Baseline;
};

CrewCase OnCrew(PairCrew& crew, bool perRoundTrip)
{
    auto body = [&crew, perRoundTrip](Kind mechanism) {
        return [&crew, perRoundTrip, mechanism](uint64_t nanoseconds) {
            Sample sample = crew.Run(mechanism, nanoseconds);
            if (perRoundTrip) {
                sample.Operations /= 2;
            }
            return sample;
        };
    };
    return {body(Kind::Keyed), body(Kind::Plain)};
}

// ---- Single-thread cases ---------------------------------------------------

PlainEvent* PollTarget;

void MissOnce()
{
    Expect(PollRelease(MissKey), StatusTimeout, "release with no waiter");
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

void RunParkedWaiter(void* context)
{
    const auto key = reinterpret_cast<uintptr_t>(context);
    ParkedArrivals.fetch_add(1);
    Wait(key);
}

struct ParkedWaiters {
    std::vector<BenchThread*> Threads;

    uintptr_t KeyOfWaiter(size_t index) const { return ParkedKeyBase + index * KeyStride; }

    // Adds waiters until `count` are parked, oldest first in the queue.
    void GrowTo(size_t count)
    {
        while (Threads.size() < count) {
            Threads.push_back(StartThread(RunParkedWaiter, reinterpret_cast<void*>(KeyOfWaiter(Threads.size()))));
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
            const NTSTATUS status = PollRelease(KeyOfWaiter(index));
            if (status != StatusSuccess) {
                Expect(status, StatusTimeout, "release of a parked waiter");
                ++late;
                Release(KeyOfWaiter(index));
            }
        }
        for (BenchThread* thread : Threads) {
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

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argument, "--repetitions") == 0 && hasValue) {
            options.Measure.Repetitions = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argument, "--slices") == 0 && hasValue) {
            options.Measure.SlicesPerRepetition = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (std::strcmp(argument, "--slice-ms") == 0 && hasValue) {
            options.Measure.SliceMilliseconds = std::max(0.1, std::atof(argv[++i]));
        } else if (std::strcmp(argument, "--quick") == 0) {
            options.Measure.Repetitions = 5;
            options.Measure.SlicesPerRepetition = 2;
        } else {
            std::fprintf(stderr, "usage: keyed_bench [--repetitions N] [--slices N per repetition] "
                                 "[--slice-ms MS] [--quick]\n");
            std::exit(2);
        }
    }
    return options;
}

int Main(int argc, char** argv)
{
    const Options options = ParseOptions(argc, argv);
    const Settings& settings = options.Measure;
    std::fprintf(stderr, "keyed_bench: %s; %u repetitions or a multiple, of %u slices of %.0f ms per side\n", BuildName(),
                 settings.Repetitions, settings.SlicesPerRepetition, settings.SliceMilliseconds);
    PrimeThread();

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
        PairCrew crew(1, PairKeyBase);
        const CrewCase bodies = OnCrew(crew, true);
        measure({.Shape = "ping-pong",
                 .Case = "2 threads, 1 key / 2 events",
                 .PlotLabel = "ping-pong",
                 .Operation = "round trip",
                 .RateUnit = " round trips",
                 .Target = 1.40,
                 .RepetitionFactor = 4},
                bodies.Module, bodies.Baseline);
    }

    PollTarget = CreatePlainEvent();
    measure({.Shape = "miss path",
             .Case = "release, zero timeout, no waiter / zero-timeout wait",
             .PlotLabel = "miss path",
             .Operation = "call",
             .Target = 1.20,
             .RepetitionFactor = 2},
            [](uint64_t n) { return RunFor(n, MissOnce); }, [](uint64_t n) { return RunFor(n, PollOnce); });
    ClosePlainEvent(PollTarget);

    // The label holds in both builds; bench_platform.h says which calls make and close the plain event.
    measure({.Shape = "create + close",
             .Case = "NtCreateKeyedEvent / a plain event's create, then close",
             .PlotLabel = "create+close",
             .Operation = "pair",
             .Target = 1.10,
             .RepetitionFactor = 3},
            [](uint64_t n) { return RunFor(n, CreateAndCloseKeyedEvent); },
            [](uint64_t n) { return RunFor(n, CreateAndClosePlainEvent); });

    const size_t contentionFirst = rows.size();
    for (unsigned pairs : options.PairCounts) {
        PairCrew crew(pairs, PairKeyBase);
        const CrewCase bodies = OnCrew(crew, false);
        const std::string label = std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs");
        measure({.Shape = "contention",
                 .Case = label + ", distinct keys",
                 .PlotLabel = label,
                 .Operation = "hand-off",
                 .RateUnit = " hand-offs"},
                bodies.Module, bodies.Baseline);
    }

    const size_t queueFirst = rows.size();
    ParkedWaiters parked;
    for (unsigned length : options.QueueLengths) {
        parked.GrowTo(length - 1);
        // A pair behind the parked waiters: its waits queue at the tail, and
        // every hand-off on its key walks past all of them.
        PairCrew crew(1, TailKeyBase + length * KeyStride);
        const CrewCase bodies = OnCrew(crew, false);
        measure({.Shape = "queue length",
                 .Case = "L = " + std::to_string(length) + " waiters",
                 .PlotLabel = "L=" + std::to_string(length),
                 .Operation = "hand-off"},
                bodies.Module, bodies.Baseline);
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
