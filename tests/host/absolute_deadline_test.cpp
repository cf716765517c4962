// SPDX-License-Identifier: MIT
// Absolute deadlines through the exports, against a system clock the test
// stops: the interval each call hands its kernel wait, exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kernel_control.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kLongest = 0xFFFFFFFE;
// 2020-01-01 on the FILETIME scale.
constexpr uint64_t kNow = 132223104000000000ull;
constexpr int64_t kNowUnits = static_cast<int64_t>(kNow);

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
    uint64_t Now;
    int64_t Deadline;
    uint32_t Interval;
};

class AbsoluteDeadlineTest : public testing::TestWithParam<DeadlineCase> {};

// The wait is told to return at once, so that even the longest interval can
// be checked.
TEST_P(AbsoluteDeadlineTest, BecomesTheIntervalLeftWhenTheCallStarts)
{
    const DeadlineCase& c = GetParam();
    StoppedClock clock(c.Now);
    const uint32_t waitsBefore = kernel_control::ThreadWaits().Count;
    kernel_control::ForceWaitResults(1, kWaitTimeout);
    EXPECT_EQ(Call(c.Caller, 0xA500, Units(c.Deadline)), kTimeout);
    const kernel_control::WaitRecord waits = kernel_control::ThreadWaits();
    EXPECT_EQ(waits.Count, waitsBefore + 1);
    EXPECT_EQ(waits.Milliseconds, c.Interval);
}

INSTANTIATE_TEST_SUITE_P(
    Timeout, AbsoluteDeadlineTest,
    testing::Values(
        DeadlineCase{"JustPast", Side::Wait, kNow, kNowUnits - 1, 0},
        DeadlineCase{"Now", Side::Release, kNow, kNowUnits, 0},
        DeadlineCase{"OneUnitAhead", Side::Wait, kNow, kNowUnits + 1, 1},
        DeadlineCase{"OneMillisecondAhead", Side::Release, kNow, kNowUnits + kUnitsPerMillisecond, 1},
        DeadlineCase{"RoundedUp", Side::Wait, kNow, kNowUnits + 250 * kUnitsPerMillisecond + 1, 251},
        DeadlineCase{"AtTheCap", Side::Release, kNow, kNowUnits + int64_t{kLongest} * kUnitsPerMillisecond, kLongest},
        DeadlineCase{"PastTheCap", Side::Wait, kNow, kNowUnits + int64_t{kLongest} * kUnitsPerMillisecond + 1,
                     kLongest},
        DeadlineCase{"FarFuture", Side::Release, kNow, std::numeric_limits<int64_t>::max(), kLongest},
        // Compared as unsigned: a clock past 2^63 is later than any deadline.
        DeadlineCase{"ClockBeyondAnyDeadline", Side::Wait, uint64_t{1} << 63, std::numeric_limits<int64_t>::max(), 0}),
    [](const testing::TestParamInfo<DeadlineCase>& row) { return row.param.Name; });

// The deadline is turned into an interval once: with the clock standing still
// the call still ends when that interval has passed.
TEST(Timeout, AnAbsoluteDeadlineIsConvertedOnceAsTheCallStarts)
{
    StoppedClock clock(kNow);
    const uint64_t start = NowMilliseconds();
    EXPECT_EQ(Wait(0xA510, Units(kNowUnits + 150 * kUnitsPerMillisecond)), kTimeout);
    const uint64_t elapsed = NowMilliseconds() - start;
    EXPECT_EQ(kernel_control::ThreadWaits().Milliseconds, 150u);
    EXPECT_GE(elapsed, 150u);
    EXPECT_LT(elapsed, 150u + 5000u);
}

// A passed deadline still pairs with a blocked partner, without any wait.
TEST(Timeout, APassedDeadlinePairsWithABlockedPartnerWithoutWaiting)
{
    constexpr uintptr_t key = 0xA520;
    BackgroundCall releaser(Side::Release, key, kPatient);
    SleepMilliseconds(kSettleMilliseconds);
    StoppedClock clock(kNow);
    const uint32_t waitsBefore = kernel_control::ThreadWaits().Count;
    EXPECT_EQ(Wait(key, Units(kNowUnits - 1000 * kUnitsPerMillisecond)), kSuccess);
    EXPECT_EQ(kernel_control::ThreadWaits().Count, waitsBefore);
    EXPECT_EQ(releaser.Finish(), kSuccess);
}

}  // namespace
