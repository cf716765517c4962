// SPDX-License-Identifier: MIT
// Timeouts as a client sees them: how long an unpaired call waits.
#include <gtest/gtest.h>

#include <cstdint>

#include "case_names.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

// Generous: a loaded machine may be slow to wake a thread, never early.
constexpr uint64_t PromptMilliseconds = 5000;

struct ElapsingCase {
    const char* Name;
    Side Caller;
    bool FromNow;  // Units is added to the current system time: an absolute deadline
    int64_t Units;
    uint64_t AtLeastMilliseconds;
};

class ElapsingTimeoutTest : public testing::TestWithParam<ElapsingCase> {};

TEST_P(ElapsingTimeoutTest, AnUnpairedCallTimesOutNoEarlierThanAsked)
{
    const ElapsingCase& c = GetParam();
    const uint64_t start = NowMilliseconds();
    const Timeout timeout = Units(c.FromNow ? SystemTimeNow() + c.Units : c.Units);
    EXPECT_EQ(Call(c.Caller, 0x6000, timeout), StatusTimeout);
    const uint64_t elapsed = NowMilliseconds() - start;
    // The kernel clock may end a wait up to a tick early.
    constexpr uint64_t Tick = 16;
    EXPECT_GE(elapsed + Tick, c.AtLeastMilliseconds);
    EXPECT_LT(elapsed, c.AtLeastMilliseconds + PromptMilliseconds);
}

INSTANTIATE_TEST_SUITE_P(
    Timeout, ElapsingTimeoutTest,
    testing::Values(ElapsingCase{"ZeroPolls", Side::Wait, false, 0, 0},
                    ElapsingCase{"OneUnitIsOneMillisecond", Side::Wait, false, -1, 1},
                    ElapsingCase{"RelativeWait", Side::Wait, false, -80 * UnitsPerMillisecond, 80},
                    ElapsingCase{"RelativeRelease", Side::Release, false, -80 * UnitsPerMillisecond, 80},
                    ElapsingCase{"RelativeRoundedUp", Side::Wait, false, -(60 * UnitsPerMillisecond + 1), 61},
                    ElapsingCase{"AbsoluteTimeOne", Side::Wait, false, 1, 0},
                    ElapsingCase{"AbsolutePast", Side::Release, true, -1000 * UnitsPerMillisecond, 0},
                    ElapsingCase{"AbsoluteNow", Side::Wait, true, 0, 0},
                    ElapsingCase{"AbsoluteAheadWait", Side::Wait, true, 150 * UnitsPerMillisecond, 150},
                    ElapsingCase{"AbsoluteAheadRelease", Side::Release, true, 150 * UnitsPerMillisecond, 150}),
    CaseName{});

TEST(Timeout, AnAbsoluteTimeAlreadyPassedPollsAndStillMeetsABlockedPartner)
{
    constexpr uintptr_t key = 0x6100;
    const int64_t past = SystemTimeNow() - 1000 * UnitsPerMillisecond;
    EXPECT_EQ(Wait(key, Units(past)), StatusTimeout);
    EXPECT_EQ(Wait(key, Units(SystemTimeNow())), StatusTimeout);

    BackgroundCall releaser(Side::Release, key, Patient);
    SleepMilliseconds(SettleMilliseconds);
    EXPECT_EQ(Wait(key, Units(past)), StatusSuccess);
    EXPECT_EQ(releaser.Finish(), StatusSuccess);
}

struct UnboundedCase {
    const char* Name;
    Timeout Limit;
};

class UnboundedTimeoutTest : public testing::TestWithParam<UnboundedCase> {};

// No limit, the most negative value, and the longest finite intervals all keep
// a call blocked until its partner comes; none of them overflows to a poll.
TEST_P(UnboundedTimeoutTest, KeepsTheCallBlockedUntilAPartnerComes)
{
    constexpr uintptr_t key = 0x6200;
    for (Side side : {Side::Wait, Side::Release}) {
        BackgroundCall call(side, key, GetParam().Limit);
        EXPECT_TRUE(call.StaysBlocked()) << SideName(side);
        EXPECT_EQ(Call(Opposite(side), key, Poll), StatusSuccess) << SideName(side);
        EXPECT_EQ(call.Finish(), StatusSuccess) << SideName(side);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timeout, UnboundedTimeoutTest,
    testing::Values(UnboundedCase{"NullPointer", NoLimit}, UnboundedCase{"MostNegative", Units(INT64_MIN)},
                    UnboundedCase{"MostNegativePlusOne", Units(INT64_MIN + 1)},
                    UnboundedCase{"LongestFiniteInterval", Units(-int64_t{0xFFFFFFFE} * UnitsPerMillisecond)},
                    UnboundedCase{"FarFutureDeadline", Units(INT64_MAX)}),
    CaseName{});

}  // namespace
