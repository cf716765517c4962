// SPDX-License-Identifier: MIT
// Absolute deadlines through the exports, against a system clock the test
// stops: the interval each call hands its kernel wait, exactly.
#include <gtest/gtest.h>

#include <cstdint>

#include "case_names.h"
#include "kernel_control.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

constexpr uint32_t WaitTimeout = 0x102;
constexpr uint32_t Longest = 0xFFFFFFFE;
// 2020-01-01 on the FILETIME scale.
constexpr uint64_t Now = 132223104000000000ull;
constexpr int64_t NowUnits = static_cast<int64_t>(Now);

class StoppedClock {
public:
    explicit StoppedClock(uint64_t now) { kernel_control::SetSystemTime(now); }
    ~StoppedClock() { kernel_control::RunRealClock(); }
    StoppedClock(const StoppedClock&) = delete;
    StoppedClock& operator=(const StoppedClock&) = delete;
};

struct DeadlineCase {
    const char* Name;
    Side Caller;
    int64_t Deadline;  // against a clock stopped at Now
    uint32_t Interval;
};

class AbsoluteDeadlineTest : public testing::TestWithParam<DeadlineCase> {};

// The wait is told to return at once, so that even the longest interval can
// be checked. The conversion's own table is timeout_conversion_test.cpp's:
// these rows show that the wait gets what it gives.
TEST_P(AbsoluteDeadlineTest, BecomesTheIntervalLeftWhenTheCallStarts)
{
    const DeadlineCase& c = GetParam();
    StoppedClock clock(Now);
    const uint32_t waitsBefore = kernel_control::ThreadWaits().Count;
    kernel_control::ForceWaitResults(1, WaitTimeout);
    EXPECT_EQ(Call(c.Caller, 0xA500, Units(c.Deadline)), StatusTimeout);
    const kernel_control::WaitRecord waits = kernel_control::ThreadWaits();
    EXPECT_EQ(waits.Count, waitsBefore + 1);
    EXPECT_EQ(waits.Milliseconds, c.Interval);
}

INSTANTIATE_TEST_SUITE_P(Timeout, AbsoluteDeadlineTest,
                         testing::Values(DeadlineCase{"JustPast", Side::Wait, NowUnits - 1, 0},
                                         DeadlineCase{"RoundedUp", Side::Wait, NowUnits + 250 * UnitsPerMillisecond + 1,
                                                      251},
                                         DeadlineCase{"AtTheCap", Side::Release,
                                                      NowUnits + int64_t{Longest} * UnitsPerMillisecond, Longest}),
                         CaseName{});

// The deadline is turned into an interval once: with the clock standing still
// the call still ends when that interval has passed.
TEST(Timeout, AnAbsoluteDeadlineIsConvertedOnceAsTheCallStarts)
{
    StoppedClock clock(Now);
    const uint64_t start = NowMilliseconds();
    EXPECT_EQ(Wait(0xA510, Units(NowUnits + 150 * UnitsPerMillisecond)), StatusTimeout);
    const uint64_t elapsed = NowMilliseconds() - start;
    EXPECT_EQ(kernel_control::ThreadWaits().Milliseconds, 150u);
    EXPECT_GE(elapsed, 150u);
    EXPECT_LT(elapsed, 150u + 5000u);
}

// A passed deadline still pairs with a blocked partner, without any wait.
TEST(Timeout, APassedDeadlinePairsWithABlockedPartnerWithoutWaiting)
{
    constexpr uintptr_t key = 0xA520;
    BackgroundCall releaser(Side::Release, key, Patient);
    SleepMilliseconds(SettleMilliseconds);
    StoppedClock clock(Now);
    const uint32_t waitsBefore = kernel_control::ThreadWaits().Count;
    EXPECT_EQ(Wait(key, Units(NowUnits - 1000 * UnitsPerMillisecond)), StatusSuccess);
    EXPECT_EQ(kernel_control::ThreadWaits().Count, waitsBefore);
    EXPECT_EQ(releaser.Finish(), StatusSuccess);
}

}  // namespace
