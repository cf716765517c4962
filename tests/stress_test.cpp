// SPDX-License-Identifier: MIT
// Many threads meeting on a few keys at once: waits and releases mixed, with
// zero, short, long, absolute and unlimited timeouts, alertable calls, and
// user APCs sent at random moments, some of which make calls of their own.
// A ledger of every call's outcome then shows that each successful wait had
// exactly one successful release on its key, that no call ended in a way it
// may not, and that nothing is left behind: no blocked call, no queued block,
// no wake-up left signalled for a thread's next call.
//
// Every call but the unlimited ones ends by itself; those are paired in the
// end by a sweeper that polls both sides of every key until all workers are
// out, so no thread can be left blocked by the test itself.
//
// The run lasts TESMO_STRESS_SECONDS seconds (fractions allowed; 5 if unset);
// TESMO_STRESS_SEED repeats a run's choices. It prints its figures.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "keyed_calls.h"

using namespace test_support;

namespace {

constexpr int Workers = 16;
constexpr uintptr_t SharedKeys[] = {0xD000, 0xD001, 0x8000D000, ~uintptr_t{0}};
constexpr int Keys = static_cast<int>(sizeof SharedKeys / sizeof SharedKeys[0]);
// Each worker's key of its own, and the sweeper's: OwnKeyBase + 4 * index.
constexpr uintptr_t OwnKeyBase = 0xE000;
constexpr double DefaultSeconds = 5;
// How long the workers are given to come out after the mixed phase, and then
// to end: far beyond the longest bounded call.
constexpr uint32_t FinishMilliseconds = 60000;

enum class TimeoutKind { Poll, Short, Long, Deadline, None };

const char* KindName(TimeoutKind kind)
{
    switch (kind) {
    case TimeoutKind::Poll: return "poll";
    case TimeoutKind::Short: return "short";
    case TimeoutKind::Long: return "long";
    case TimeoutKind::Deadline: return "deadline";
    case TimeoutKind::None: return "unlimited";
    }
    return "?";
}

struct Plan {
    Side Caller;
    int Key;  // index into SharedKeys
    TimeoutKind Kind;
    Timeout Limit;
    bool Alertable;
};

using Random = std::mt19937_64;

int Between(Random& random, int low, int high)
{
    return std::uniform_int_distribution<int>(low, high)(random);
}

// Mostly polls and short waits, so that calls are many; now and then a long,
// absolute or unlimited one, so that blocks stay queued while others come.
Plan RandomPlan(Random& random)
{
    Plan plan{Between(random, 0, 1) == 0 ? Side::Wait : Side::Release, Between(random, 0, Keys - 1), TimeoutKind::Poll,
              Poll, Between(random, 0, 99) < 30};
    const int kind = Between(random, 0, 99);
    if (kind < 55) {
        plan.Kind = TimeoutKind::Poll;
        plan.Limit = Poll;
    } else if (kind < 85) {
        plan.Kind = TimeoutKind::Short;
        plan.Limit = Milliseconds(Between(random, 1, 2));
    } else if (kind < 90) {
        plan.Kind = TimeoutKind::Long;
        plan.Limit = Milliseconds(Between(random, 10, 40));
    } else if (kind < 95) {
        plan.Kind = TimeoutKind::Deadline;
        plan.Limit = Units(SystemTimeNow() + Between(random, 0, 5) * UnitsPerMillisecond);
    } else {
        plan.Kind = TimeoutKind::None;
        plan.Limit = NoLimit;
    }
    return plan;
}

// What APCs do: a poll or a short call, never alertable.
Plan RandomApcPlan(Random& random)
{
    Plan plan = RandomPlan(random);
    plan.Alertable = false;
    if (plan.Kind != TimeoutKind::Poll) {
        plan.Kind = TimeoutKind::Short;
        plan.Limit = Milliseconds(1);
    }
    return plan;
}

// The outcome of every call one thread made, its APCs' calls included.
// Written only by its own thread.
struct Ledger {
    uint64_t Calls = 0;
    uint64_t PairedWaits[Keys] = {};
    uint64_t PairedReleases[Keys] = {};
    uint64_t Timeouts = 0;
    uint64_t EndedByApc = 0;
    uint64_t ApcsRun = 0;
    uint64_t ApcCalls = 0;
    uint64_t Unexpected = 0;
    std::string FirstUnexpected;

    NTSTATUS Make(const Plan& plan)
    {
        const NTSTATUS status = Call(plan.Caller, SharedKeys[plan.Key], plan.Limit, plan.Alertable);
        Record(plan, status);
        return status;
    }

    void Record(const Plan& plan, NTSTATUS status)
    {
        ++Calls;
        bool allowed = false;
        switch (status) {
        case StatusSuccess:
            ++(plan.Caller == Side::Wait ? PairedWaits : PairedReleases)[plan.Key];
            allowed = true;
            break;
        case StatusTimeout:
            ++Timeouts;
            allowed = plan.Kind != TimeoutKind::None;
            break;
        case StatusUserApc:
            ++EndedByApc;
            allowed = plan.Alertable;
            break;
        default: break;
        }
        if (!allowed && Unexpected++ == 0) {
            char text[160];
            std::snprintf(text, sizeof text, "status 0x%08" PRIx32 " from a %s%s %s on key %d",
                          static_cast<uint32_t>(status), plan.Alertable ? "alertable " : "", KindName(plan.Kind),
                          SideName(plan.Caller), plan.Key);
            FirstUnexpected = text;
        }
    }
};

// TESMO_STRESS_SECONDS, or the default; 0 if it is not a positive number.
double StressSeconds()
{
    const char* text = std::getenv("TESMO_STRESS_SECONDS");
    if (text == nullptr || *text == '\0') {
        return DefaultSeconds;
    }
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    return *end == '\0' && seconds > 0 ? seconds : 0;
}

uint64_t StressSeed()
{
    const char* text = std::getenv("TESMO_STRESS_SEED");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : NowMilliseconds();
}

[[noreturn]] void GiveUp(const char* what)
{
    std::fprintf(stderr, "stress: %s\n", what);
    std::fflush(nullptr);
    std::abort();
}

TEST(Stress, EveryPairingIsCountedOnceAndNothingIsLeftBehind)
{
    const double seconds = StressSeconds();
    ASSERT_GT(seconds, 0) << "TESMO_STRESS_SECONDS must be a positive number of seconds";
    const uint64_t seed = StressSeed();

    // One ledger per worker, and the last for the sweeper (this thread).
    std::vector<Ledger> ledgers(Workers + 1);
    std::vector<NTSTATUS> ownWaits(Workers, -1);
    std::vector<NTSTATUS> ownReleases(Workers, -1);
    std::atomic<bool> stop{false};
    std::atomic<bool> quiet{false};
    std::atomic<int> outOfMixedPhase{0};
    std::vector<TestThread*> workers;

    const uint64_t start = NowMilliseconds();
    // A call stuck inside the module may hold its lock, and then the sweeper
    // cannot even give up: this thread ends the run instead.
    std::atomic<bool> over{false};
    const uint64_t giveUpAt = start + static_cast<uint64_t>(seconds * 1000) + 2 * FinishMilliseconds + 10000;
    TestThread* watchdog = StartThread([&over, giveUpAt] {
        while (!over.load()) {
            if (NowMilliseconds() > giveUpAt) {
                GiveUp("the run did not end: a call is stuck");
            }
            SleepMilliseconds(100);
        }
    });

    for (int index = 0; index < Workers; ++index) {
        workers.push_back(StartThread([&, index] {
            Ledger& ledger = ledgers[static_cast<size_t>(index)];
            Random random(seed + static_cast<uint64_t>(index));
            while (!stop.load(std::memory_order_relaxed)) {
                ledger.Make(RandomPlan(random));
            }
            ++outOfMixedPhase;
            while (!quiet.load()) {
                SleepMilliseconds(1);
            }
            // APCs sent while no alertable call was made run now. Then the
            // thread's wake event must be unsignalled: a poll on a key no one
            // else uses finds no partner.
            RunPendingApcs();
            const uintptr_t ownKey = OwnKeyBase + 4 * static_cast<uintptr_t>(index);
            ownWaits[static_cast<size_t>(index)] = Wait(ownKey, Poll);
            ownReleases[static_cast<size_t>(index)] = Release(ownKey, Poll);
        }));
    }

    std::atomic<uint64_t> apcsSent{0};
    TestThread* sender = StartThread([&] {
        Random random(seed ^ 0x5EED5EED5EEDull);
        while (!stop.load(std::memory_order_relaxed)) {
            SleepMilliseconds(static_cast<uint32_t>(Between(random, 0, 2)));
            const size_t target = static_cast<size_t>(Between(random, 0, Workers - 1));
            const bool makesCall = Between(random, 0, 1) == 0;
            const Plan plan = RandomApcPlan(random);
            Ledger* ledger = &ledgers[target];
            QueueApc(workers[target], [ledger, makesCall, plan] {
                ++ledger->ApcsRun;
                if (makesCall) {
                    ++ledger->ApcCalls;
                    ledger->Make(plan);
                }
            });
            ++apcsSent;
        }
    });

    Ledger& sweeper = ledgers[Workers];
    const auto sweep = [&sweeper] {
        for (int key = 0; key < Keys; ++key) {
            sweeper.Make(Plan{Side::Release, key, TimeoutKind::Poll, Poll, false});
            sweeper.Make(Plan{Side::Wait, key, TimeoutKind::Poll, Poll, false});
        }
    };
    const uint64_t mixedEnd = start + static_cast<uint64_t>(seconds * 1000);
    while (NowMilliseconds() < mixedEnd) {
        sweep();
        SleepMilliseconds(2);
    }
    stop = true;
    JoinThread(sender);

    // Unlimited calls still blocked are paired here.
    const uint64_t drainStart = NowMilliseconds();
    while (outOfMixedPhase.load() < Workers) {
        if (NowMilliseconds() - drainStart > FinishMilliseconds) {
            GiveUp("workers still blocked long after the mixed phase ended");
        }
        sweep();
    }
    quiet = true;
    for (TestThread* worker : workers) {
        if (!JoinThreadWithin(worker, FinishMilliseconds)) {
            GiveUp("a worker never ended");
        }
    }
    const uint64_t duration = NowMilliseconds() - start;
    over = true;
    JoinThread(watchdog);

    // Both queues are empty, and this thread too has no wake-up left.
    for (int key = 0; key < Keys; ++key) {
        EXPECT_EQ(Wait(SharedKeys[key], Poll), StatusTimeout) << "a release is left queued on key " << key;
        EXPECT_EQ(Release(SharedKeys[key], Poll), StatusTimeout) << "a wait is left queued on key " << key;
    }
    EXPECT_EQ(Wait(OwnKeyBase + 4 * Workers, Poll), StatusTimeout);
    for (size_t index = 0; index < static_cast<size_t>(Workers); ++index) {
        EXPECT_EQ(ownWaits[index], StatusTimeout) << "worker " << index << " was left a wake-up";
        EXPECT_EQ(ownReleases[index], StatusTimeout) << "worker " << index << " was left a wake-up";
    }

    Ledger total;
    for (const Ledger& ledger : ledgers) {
        total.Calls += ledger.Calls;
        total.Timeouts += ledger.Timeouts;
        total.EndedByApc += ledger.EndedByApc;
        total.ApcsRun += ledger.ApcsRun;
        total.ApcCalls += ledger.ApcCalls;
        total.Unexpected += ledger.Unexpected;
        if (total.FirstUnexpected.empty()) {
            total.FirstUnexpected = ledger.FirstUnexpected;
        }
        for (int key = 0; key < Keys; ++key) {
            total.PairedWaits[key] += ledger.PairedWaits[key];
            total.PairedReleases[key] += ledger.PairedReleases[key];
        }
    }
    uint64_t pairings = 0;
    for (int key = 0; key < Keys; ++key) {
        EXPECT_EQ(total.PairedWaits[key], total.PairedReleases[key]) << "on key " << key;
        pairings += total.PairedWaits[key];
    }
    EXPECT_EQ(total.Unexpected, 0u) << "first: " << total.FirstUnexpected;
    EXPECT_EQ(total.ApcsRun, apcsSent.load()) << "APCs were lost";
    EXPECT_GT(pairings, 0u);

    std::printf("stress: %d threads, %d keys, seed %" PRIu64 ", %.1f s: %" PRIu64 " calls (%.0f per second), %" PRIu64
                " pairings, %" PRIu64 " timeouts, %" PRIu64 " ended by an APC; %" PRIu64 " APCs sent, %" PRIu64
                " of which made a call\n",
                Workers, Keys, seed, static_cast<double>(duration) / 1000, total.Calls,
                static_cast<double>(total.Calls) * 1000 / static_cast<double>(duration ? duration : 1), pairings,
                total.Timeouts, total.EndedByApc, apcsSent.load(), total.ApcCalls);
    std::fflush(stdout);
}

}  // namespace
