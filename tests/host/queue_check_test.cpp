// SPDX-License-Identifier: MIT
// The checked logic's check of its queues, fed queues broken by hand as a
// faulty path would leave them: the next call that takes QueueLock must stop
// the process there. The probe is a release that finds no partner, the path
// on which a queued releaser is checked only if the check looks at the
// releaser queue by itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>

#include <vector>

#include "case_names.h"
#include "keyed_calls.h"
#include "module_state.h"

using namespace test_support;

namespace {

constexpr uintptr_t ProbeKey = 0xF000;

struct QueuedCase {
    uintptr_t Key;
    uint32_t Matched;
};

struct BrokenQueueCase {
    const char* Name;
    std::vector<QueuedCase> Waiters;
    std::vector<QueuedCase> Releasers;
    bool ReleasersLoop;  // the last releaser links back to the first
    bool Traps;
};

const BrokenQueueCase BrokenQueueCases[] = {
    {"SoundQueues", {{0xA, 0}}, {{0xB, 0}, {0xC, 0}}, false, false},
    {"MatchedReleaserWithNoWaiterQueued", {}, {{0xA, 1}}, false, true},
    {"MatchedReleaserBehindAnotherReleaser", {}, {{0xA, 0}, {0xB, 1}}, false, true},
    {"MatchedWaiter", {{0xA, 1}}, {}, false, true},
    {"KeyInBothQueues", {{0xA, 0}}, {{0xB, 0}, {0xA, 0}}, false, true},
    {"ReleaserQueueLoops", {}, {{0xA, 0}, {0xB, 0}}, true, true},
};

// The blocks of both queues, in this frame, linked into the module's queues
// for as long as it lives.
class QueuesByHand {
public:
    explicit QueuesByHand(const BrokenQueueCase& shape)
    {
        Module.WaiterQueue = Link(shape.Waiters, Waiters);
        Module.ReleaserQueue = Link(shape.Releasers, Releasers);
        if (shape.ReleasersLoop) {
            Releasers[shape.Releasers.size() - 1].Next = &Releasers[0];
        }
    }
    ~QueuesByHand() { Module.WaiterQueue = Module.ReleaserQueue = nullptr; }
    QueuesByHand(const QueuesByHand&) = delete;
    QueuesByHand& operator=(const QueuesByHand&) = delete;

    KeyedWaitBlock Waiters[4] = {};
    KeyedWaitBlock Releasers[4] = {};

private:
    static KeyedWaitBlock* Link(const std::vector<QueuedCase>& shape, KeyedWaitBlock* blocks)
    {
        for (size_t index = 0; index < shape.size(); ++index) {
            blocks[index].Next = index + 1 < shape.size() ? &blocks[index + 1] : nullptr;
            blocks[index].Key = shape[index].Key;
            blocks[index].Matched = shape[index].Matched;
        }
        return shape.empty() ? nullptr : &blocks[0];
    }
};

NTSTATUS ProbingRelease()
{
    return Release(ProbeKey, Poll);
}

// The checked build's checks trap (KEYED_EVENT_ASSERT): SIGILL on x86, SIGTRAP
// elsewhere. Any other end (a crash, an exit) is not the check firing.
bool KilledByTrap(int status)
{
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGILL || WTERMSIG(status) == SIGTRAP);
}

class QueueCheckTest : public testing::TestWithParam<BrokenQueueCase> {
protected:
    // The module's load runs at the program's start: the child a death test
    // makes must run it again, not inherit a forked copy.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(QueueCheckTest, TheNextCallThatTakesTheLockStopsAtABrokenQueue)
{
    const BrokenQueueCase& shape = GetParam();
    if (shape.Traps) {
        EXPECT_EXIT(
            {
                QueuesByHand queues(shape);
                ProbingRelease();
            },
            KilledByTrap, "");
        return;
    }
    // Sound queues pass: the probe finds no partner, polls and withdraws,
    // and the blocks are as they were.
    QueuesByHand queues(shape);
    EXPECT_EQ(ProbingRelease(), StatusTimeout);
    EXPECT_EQ(Module.WaiterQueue, &queues.Waiters[0]);
    EXPECT_EQ(Module.ReleaserQueue, &queues.Releasers[0]);
    EXPECT_EQ(queues.Releasers[shape.Releasers.size() - 1].Next, nullptr);
}

INSTANTIATE_TEST_SUITE_P(QueueCheck, QueueCheckTest, testing::ValuesIn(BrokenQueueCases), CaseName{});

}  // namespace
