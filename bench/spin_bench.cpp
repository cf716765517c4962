// SPDX-License-Identifier: MIT
// The spin count of QueueLock, chosen by measurement: builds of tesmo.dll
// that differ in that count alone (TESMO_BENCH_SPIN_COUNTS, built by
// bench/CMakeLists.txt into bench-modules/N/), loaded side by side in one
// process and run slice by slice in turn within each repetition, so that the
// machine's changes of pace fall on all alike. Each figure is a build's
// throughput in multiples of the first build's (count 0) within each
// repetition. Shapes: ping-pong; pairs in contention on distinct keys; and
// the shape a condition variable makes, one thread releasing a key to
// several waiters that crowd it, each re-queuing at once. Each shape runs on
// the machine as it is, and again under a load of the benchmark's own that
// keeps every processor busy.
//
// Prints the table, with the count the rule below chooses, and writes it to
// spin-count.md in the current directory.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_platform.h"
#include "bench_status.h"
#include "harness.h"
#include "keyed_module.h"
#include "pair_crew.h"
#include "report.h"
#include "slice_team.h"

namespace bench {
namespace {

// The counts of the builds, the first of them 0 (what each other is measured
// against); the build gives the list it built.
constexpr unsigned SpinCounts[] = {TESMO_BENCH_SPIN_COUNTS};
static_assert(SpinCounts[0] == 0, "the first build spins not at all: the others are measured against it");
constexpr size_t BuildCount = sizeof SpinCounts / sizeof *SpinCounts;

constexpr uintptr_t PairKeyBase = 0x10000;
constexpr uintptr_t CrowdKey = 0x50000;
constexpr unsigned CrowdWaiters = 4;

// Each build from bench-modules/N/ beside the benchmark's own folder.
std::vector<KeyedModule> LoadBuilds()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    folder.resize(folder.find_last_of(L'\\'));
    folder.resize(folder.find_last_of(L'\\'));
    std::vector<KeyedModule> builds;
    for (unsigned count : SpinCounts) {
        const std::wstring number = std::to_wstring(count);
        const std::wstring name = folder + L"\\bench-modules\\" + number + L"\\tesmo-spin-" + number + L".dll";
        const HMODULE module = LoadLibraryW(name.c_str());
        if (module == nullptr) {
            std::fprintf(stderr, "cannot load %ls: %lu\n", name.c_str(), GetLastError());
            std::exit(1);
        }
        auto find = [module](const char* function) {
            return reinterpret_cast<KeyedCall>(reinterpret_cast<void*>(GetProcAddress(module, function)));
        };
        builds.push_back({find("NtWaitForKeyedEvent"), find("NtReleaseKeyedEvent")});
    }
    return builds;
}

// A load of the benchmark's own: one thread per processor, each spinning
// until the load is dropped.
class BusyLoad {
public:
    BusyLoad()
    {
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < processors; ++i) {
            threads_.push_back(StartThread([this] { Spin(); }, ThreadStack::Small));
        }
    }
    ~BusyLoad()
    {
        stop_.store(true);
        for (TestThread* thread : threads_) {
            JoinThread(thread);
        }
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    void Spin()
    {
        volatile uint64_t work = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            work = work + 1;
        }
    }

    std::vector<TestThread*> threads_;
    std::atomic<bool> stop_{false};
};

// One releaser (the calling thread) and several waiters on one key. In a
// slice the releaser releases until the deadline, each release pairing with
// one waiter, which waits again at once; then the waiters are released from
// the key one by one and go back to their start.
class Crowd {
public:
    Crowd(unsigned waiters, uintptr_t key, const std::vector<KeyedModule>& modules)
        : key_(key), waiters_(waiters), team_(waiters, modules, [this](unsigned) { RunWaiter(); })
    {
        for (const KeyedModule& module : modules) {
            PrimeThread(module);
        }
    }

    // An operation is a release, and so one waiter's wake-up.
    Sample Run(const KeyedModule& module, uint64_t nanoseconds)
    {
        module_ = &module;
        stop_.store(false);
        out_.store(0);
        team_.StartSlice();
        const uint64_t start = NowNanoseconds();
        const uint64_t deadline = start + nanoseconds;
        uint64_t releases = 0;
        uint64_t now = start;
        while (now < deadline) {
            Release(module, key_);
            ++releases;
            now = NowNanoseconds();
        }
        stop_.store(true, std::memory_order_release);
        while (out_.load() != waiters_) {
            const NTSTATUS status = PollRelease(module, key_);
            if (status != StatusSuccess) {
                Expect(status, StatusTimeout, "release of a crowd's waiter");
                YieldThread();
            }
        }
        return {releases, now - start};
    }

private:
    void RunWaiter()
    {
        for (;;) {
            Wait(*module_, key_);
            if (stop_.load(std::memory_order_acquire)) {
                break;
            }
        }
        out_.fetch_add(1);
    }

    uintptr_t key_;
    unsigned waiters_;
    const KeyedModule* module_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> out_{0};
    SliceTeam team_;  // last: its threads end before the rest goes
};

struct ShapeRow {
    std::string Condition;
    std::string Shape;
    std::string Operation;
    std::vector<VariantFigures> Figures;  // one per build, in SpinCounts' order
};

std::string FormatSpeedup(const Summary& speedup)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.2f (%.2f – %.2f)", speedup.Median, speedup.Min, speedup.Max);
    return text;
}

// The rule: the count whose worst median over every shape and condition is
// best, kept only if it beats count 0 there and in the quiet ping-pong;
// otherwise 0. Returns the index of the build chosen.
size_t Choose(const std::vector<ShapeRow>& rows, const std::vector<double>& worst)
{
    size_t best = 0;
    for (size_t build = 1; build < BuildCount; ++build) {
        if (best == 0 || worst[build] > worst[best]) {
            best = build;
        }
    }
    const double quietPingPong = rows.front().Figures[best].Speedup.Median;
    return worst[best] > 1 && quietPingPong > 1 ? best : 0;
}

std::string Table(const std::vector<ShapeRow>& rows, const Settings& settings)
{
    std::string table;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s: builds of tesmo.dll that differ in QueueLock's spin count alone (the high-order bit set in "
                  "all), loaded side by side. A repetition is %u slices of %.0f ms of each build in turn; %u "
                  "repetitions after a warm-up. Count 0: time per operation, median. Other counts: throughput in "
                  "multiples of count 0's within each repetition, median (minimum – maximum).\n\n",
                  BuildName(), settings.SlicesPerRepetition, settings.SliceMilliseconds, settings.Repetitions);
    table += line;
    table += "| Machine | Shape | Per | count 0";
    for (size_t build = 1; build < BuildCount; ++build) {
        table += " | " + std::to_string(SpinCounts[build]);
    }
    table += " |\n|---|---|---|---";
    for (size_t build = 1; build < BuildCount; ++build) {
        table += "|---";
    }
    table += "|\n";
    std::vector<double> worst(BuildCount, 1e300);
    for (const ShapeRow& row : rows) {
        table += "| " + row.Condition + " | " + row.Shape + " | " + row.Operation + " | " +
                 FormatTime(row.Figures[0].Time.Median);
        for (size_t build = 1; build < BuildCount; ++build) {
            table += " | " + FormatSpeedup(row.Figures[build].Speedup);
            worst[build] = std::min(worst[build], row.Figures[build].Speedup.Median);
        }
        table += " |\n";
    }
    table += "| | **worst median** | | ";
    for (size_t build = 1; build < BuildCount; ++build) {
        std::snprintf(line, sizeof line, " | **%.2f**", worst[build]);
        table += line;
    }
    table += " |\n\n";
    const size_t chosen = Choose(rows, worst);
    if (chosen == 0) {
        table +=
            "Choice: 0, with the high-order bit alone. No count beats 0 in its worst case (or the one that "
            "does best there does not improve the quiet ping-pong).\n";
    } else {
        std::snprintf(line, sizeof line,
                      "Choice: %u, whose worst median (%.2f) is the best of the counts and beats 0, and which "
                      "improves the quiet ping-pong (%.2f).\n",
                      SpinCounts[chosen], worst[chosen], rows.front().Figures[chosen].Speedup.Median);
        table += line;
    }
    return table;
}

int Main(int argc, char** argv)
{
    const Settings settings = ParseSettings(argc, argv, "spin_bench");
    std::fprintf(stderr, "spin_bench: %s; %zu builds, %u repetitions of %u slices of %.0f ms per build\n", BuildName(),
                 BuildCount, settings.Repetitions, settings.SlicesPerRepetition, settings.SliceMilliseconds);
    const std::vector<KeyedModule> builds = LoadBuilds();

    std::vector<ShapeRow> rows;
    auto measure = [&](const std::string& condition, const std::string& shape, const std::string& operation,
                       const std::vector<CaseBody>& bodies) {
        const uint64_t start = NowNanoseconds();
        rows.push_back({condition, shape, operation, CompareVariants(bodies, settings)});
        std::fprintf(stderr, "  %s, %s: %.1f s\n", condition.c_str(), shape.c_str(),
                     static_cast<double>(NowNanoseconds() - start) / 1e9);
    };
    auto onPairs = [&](const std::string& condition, unsigned pairs) {
        PairCrew crew(pairs, PairKeyBase, builds);
        std::vector<CaseBody> bodies;
        for (const KeyedModule& build : builds) {
            bodies.push_back(OnCrew(crew, &build, pairs == 1));
        }
        if (pairs == 1) {
            measure(condition, "ping-pong, 1 pair", "round trip", bodies);
        } else {
            measure(condition, "contention, " + std::to_string(pairs) + " pairs, distinct keys", "hand-off", bodies);
        }
    };
    auto onCrowd = [&](const std::string& condition) {
        Crowd crowd(CrowdWaiters, CrowdKey, builds);
        std::vector<CaseBody> bodies;
        for (const KeyedModule& build : builds) {
            bodies.push_back([&crowd, &build](uint64_t nanoseconds) { return crowd.Run(build, nanoseconds); });
        }
        measure(condition, "crowd: 1 releaser, " + std::to_string(CrowdWaiters) + " waiters on 1 key", "release",
                bodies);
    };
    auto allShapes = [&](const std::string& condition) {
        onPairs(condition, 1);
        onPairs(condition, 4);
        onPairs(condition, 8);
        onCrowd(condition);
    };

    allShapes("quiet");
    {
        const BusyLoad load;
        allShapes("loaded: " + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + " spinning threads");
    }

    const std::string table = Table(rows, settings);
    std::fputs(table.c_str(), stdout);
    std::fflush(stdout);
    FILE* file = OpenOutput("spin-count.md");
    std::fputs(table.c_str(), file);
    std::fclose(file);
    return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv)
{
    return bench::Main(argc, argv);
}
