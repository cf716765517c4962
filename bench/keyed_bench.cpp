// SPDX-License-Identifier: MIT
// What a rendezvous through the module costs, measured case by case against
// the platform's bare event operations in the same run: ping-pong, the miss
// path, pairs in contention, long queues, and making and closing a handle.
// Prints a table and writes the data the plot is drawn from into the current
// directory.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_platform.h"
#include "bench_status.h"
#include "harness.h"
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

// ---- Results ---------------------------------------------------------------

struct Row {
    std::string Shape;
    std::string Case;
    std::string PlotLabel;
    std::string Operation;  // what one operation is
    std::string RateUnit;   // non-empty: also show operations per second
    Comparison Figures;
    double Target;          // largest acceptable ratio; 0 for none
    // Repetitions, in multiples of the run's setting. A case whose figure
    // is judged against a target near its true value gets more: the error of
    // a median falls only with the square root of the time spent.
    unsigned RepetitionFactor;
    unsigned Repetitions;
};

std::string FormatTime(double nanoseconds)
{
    char text[32];
    const double magnitude = std::fabs(nanoseconds);
    if (magnitude < 1000) {
        std::snprintf(text, sizeof text, "%.0f ns", nanoseconds);
    } else if (magnitude < 100000) {
        std::snprintf(text, sizeof text, "%.2f µs", nanoseconds / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f µs", nanoseconds / 1000);
    }
    return text;
}

std::string FormatRate(double nanoseconds)
{
    const double perSecond = 1e9 / nanoseconds;
    char text[32];
    if (perSecond >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f M", perSecond / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.1f k", perSecond / 1e3);
    }
    return text;
}

std::string FormatSummary(const Summary& summary, const std::string& rateUnit)
{
    std::string text = FormatTime(summary.Median) + " (" + FormatTime(summary.Min) + " – " +
                       FormatTime(summary.Max) + ")";
    if (!rateUnit.empty()) {
        text += "; " + FormatRate(summary.Median) + rateUnit + "/s";
    }
    return text;
}

std::string FormatTarget(const Row& row)
{
    if (row.Target == 0) {
        return "";
    }
    char text[48];
    std::snprintf(text, sizeof text, "≤ %.2f: %s", row.Target, row.Figures.Ratio.Median <= row.Target ? "met" : "missed");
    return text;
}

struct Fit {
    double Intercept;
    double Slope;
    double RSquared;
};

Fit FitLine(const std::vector<double>& x, const std::vector<double>& y)
{
    const double count = static_cast<double>(x.size());
    double sumX = 0, sumY = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sumX += x[i];
        sumY += y[i];
    }
    const double meanX = sumX / count;
    const double meanY = sumY / count;
    double sxx = 0, sxy = 0, syy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - meanX) * (x[i] - meanX);
        sxy += (x[i] - meanX) * (y[i] - meanY);
        syy += (y[i] - meanY) * (y[i] - meanY);
    }
    const double slope = sxy / sxx;
    return {meanY - slope * meanX, slope, syy == 0 ? 1 : (sxy * sxy) / (sxx * syy)};
}

FILE* OpenOutput(const char* name)
{
    FILE* file = std::fopen(name, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", name);
        std::exit(1);
    }
    return file;
}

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
        measure({"ping-pong", "2 threads, 1 key / 2 events", "ping-pong", "round trip", " round trips", {}, 1.40, 4, 0},
                bodies.Module, bodies.Baseline);
    }

    PollTarget = CreatePlainEvent();
    measure({"miss path", "release, zero timeout, no waiter / zero-timeout wait", "miss path", "call", "", {}, 1.20, 2, 0},
            [](uint64_t n) { return RunFor(n, MissOnce); }, [](uint64_t n) { return RunFor(n, PollOnce); });
    ClosePlainEvent(PollTarget);

    // The label holds in both builds; bench_platform.h says which calls make and close the plain event.
    measure({"create + close", "NtCreateKeyedEvent / a plain event's create, then close", "create+close", "pair", "",
             {}, 1.10, 3, 0},
            [](uint64_t n) { return RunFor(n, CreateAndCloseKeyedEvent); },
            [](uint64_t n) { return RunFor(n, CreateAndClosePlainEvent); });

    const size_t contentionFirst = rows.size();
    for (unsigned pairs : options.PairCounts) {
        PairCrew crew(pairs, PairKeyBase);
        const CrewCase bodies = OnCrew(crew, false);
        measure({"contention", std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs") + ", distinct keys",
                 std::to_string(pairs) + (pairs == 1 ? " pair" : " pairs"), "hand-off", " hand-offs", {}, 0, 1, 0},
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
        measure({"queue length", "L = " + std::to_string(length) + " waiters", "L=" + std::to_string(length),
                 "hand-off", "", {}, 0, 1, 0},
                bodies.Module, bodies.Baseline);
    }
    const size_t late = parked.ReleaseAll();

    // The walk's share: what the module adds to a plain hand-off made in the
    // same stretch of time, as the queue grows.
    std::vector<double> lengths;
    std::vector<double> excesses;
    for (size_t i = 0; i < options.QueueLengths.size(); ++i) {
        lengths.push_back(options.QueueLengths[i]);
        excesses.push_back(rows[queueFirst + i].Figures.Excess.Median);
    }
    const Fit walk = FitLine(lengths, excesses);

    // The table, as Markdown.
    std::string table;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s. Medians over the repetitions (Reps), after a warm-up; minimum – maximum in brackets. "
                  "A repetition is %u slices of %.0f ms of each side in turn. "
                  "Ratio: tesmo / baseline within each repetition, median (interquartile range).\n\n",
                  BuildName(), settings.SlicesPerRepetition, settings.SliceMilliseconds);
    table += line;
    table += "| Shape | Case | Per | Reps | tesmo | Baseline | Ratio | Target |\n";
    table += "|---|---|---|---|---|---|---|---|\n";
    for (const Row& row : rows) {
        std::snprintf(line, sizeof line, "| %s | %s | %s | %u | %s | %s | %.2f (%.2f – %.2f) | %s |\n",
                      row.Shape.c_str(), row.Case.c_str(), row.Operation.c_str(), row.Repetitions,
                      FormatSummary(row.Figures.Module, row.RateUnit).c_str(),
                      FormatSummary(row.Figures.Baseline, row.RateUnit).c_str(), row.Figures.Ratio.Median,
                      row.Figures.RatioLowerQuartile, row.Figures.RatioUpperQuartile, FormatTarget(row).c_str());
        table += line;
    }
    table += "\nQueue length: what tesmo adds to a plain hand-off in the same repetition (median)";
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::snprintf(line, sizeof line, "%s L = %.0f: %s", i == 0 ? ":" : ";", lengths[i],
                      FormatTime(excesses[i]).c_str());
        table += line;
    }
    std::snprintf(line, sizeof line,
                  ". Least-squares line: %s + %.1f ns × L (R² = %.2f).\n", FormatTime(walk.Intercept).c_str(),
                  walk.Slope, walk.RSquared);
    table += line;
    if (late != 0) {
        std::snprintf(line, sizeof line,
                      "Warning: %zu parked waiters were not yet queued at the end; the queue-length figures "
                      "understate L.\n",
                      late);
        table += line;
    }
    std::fputs(table.c_str(), stdout);
    std::fflush(stdout);

    FILE* file = OpenOutput("bench-table.md");
    std::fputs(table.c_str(), file);
    std::fclose(file);

    // Every figure, in nanoseconds per operation.
    file = OpenOutput("bench-data.tsv");
    std::fprintf(file, "build\tshape\tcase\tper\tside\tmedian_ns\tmin_ns\tmax_ns\n");
    for (const Row& row : rows) {
        const Summary* sides[2] = {&row.Figures.Module, &row.Figures.Baseline};
        for (int side = 0; side < 2; ++side) {
            std::fprintf(file, "%s\t%s\t%s\t%s\t%s\t%.1f\t%.1f\t%.1f\n", BuildTag(), row.Shape.c_str(),
                         row.Case.c_str(), row.Operation.c_str(), side == 0 ? "tesmo" : "baseline",
                         sides[side]->Median, sides[side]->Min, sides[side]->Max);
        }
    }
    std::fclose(file);

    // Every repetition, for a closer look at the spread.
    file = OpenOutput("bench-samples.tsv");
    std::fprintf(file, "shape\tcase\trepetition\ttesmo_ns\tbaseline_ns\n");
    for (const Row& row : rows) {
        for (size_t i = 0; i < row.Figures.ModuleSamples.size(); ++i) {
            std::fprintf(file, "%s\t%s\t%zu\t%.1f\t%.1f\n", row.Shape.c_str(), row.Case.c_str(), i,
                         row.Figures.ModuleSamples[i], row.Figures.BaselineSamples[i]);
        }
    }
    std::fclose(file);

    // The plot's data: hand-offs per second by pair count (the slowest
    // repetition gives the lowest rate), microseconds per hand-off by queue
    // length, and the ratios with their targets.
    file = OpenOutput("bench-contention.dat");
    std::fprintf(file, "# pairs tesmo_median tesmo_low tesmo_high plain_median plain_low plain_high (k hand-offs/s)\n");
    for (size_t i = 0; i < options.PairCounts.size(); ++i) {
        const Comparison& figures = rows[contentionFirst + i].Figures;
        std::fprintf(file, "%u %.2f %.2f %.2f %.2f %.2f %.2f\n", options.PairCounts[i], 1e6 / figures.Module.Median,
                     1e6 / figures.Module.Max, 1e6 / figures.Module.Min, 1e6 / figures.Baseline.Median,
                     1e6 / figures.Baseline.Max, 1e6 / figures.Baseline.Min);
    }
    std::fclose(file);

    file = OpenOutput("bench-queue.dat");
    std::fprintf(file, "# length tesmo_median tesmo_min tesmo_max plain_median plain_min plain_max excess_median "
                       "(µs/hand-off)\n");
    for (size_t i = 0; i < options.QueueLengths.size(); ++i) {
        const Comparison& figures = rows[queueFirst + i].Figures;
        std::fprintf(file, "%u %.3f %.3f %.3f %.3f %.3f %.3f %.3f\n", options.QueueLengths[i],
                     figures.Module.Median / 1e3, figures.Module.Min / 1e3, figures.Module.Max / 1e3,
                     figures.Baseline.Median / 1e3, figures.Baseline.Min / 1e3, figures.Baseline.Max / 1e3,
                     figures.Excess.Median / 1e3);
    }
    std::fclose(file);

    file = OpenOutput("bench-ratios.dat");
    std::fprintf(file, "# label ratio lower_quartile upper_quartile target (0: none)\n");
    for (const Row& row : rows) {
        if (row.Shape == "queue length") {
            continue;
        }
        std::fprintf(file, "\"%s\" %.3f %.3f %.3f %.2f\n", row.PlotLabel.c_str(), row.Figures.Ratio.Median,
                     row.Figures.RatioLowerQuartile, row.Figures.RatioUpperQuartile, row.Target);
    }
    std::fclose(file);

    file = OpenOutput("bench-build.txt");
    std::fprintf(file, "%s\n", BuildName());
    std::fclose(file);
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv)
{
    return bench::Main(argc, argv);
}
