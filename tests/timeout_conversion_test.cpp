// SPDX-License-Identifier: MIT
// The conversion of native timeouts to wait intervals, on the module's own
// source, against a clock that the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "case_names.h"
#include "test_support.h"
#include "timeout.h"

namespace {

// Runs TimeoutToMilliseconds over a table of native timeouts, with ReadSystemTime replaced by a
// function that returns ClockNow and counts its calls in ClockReads. Each case sets both globals,
// converts one timeout, then checks the interval and how often the clock was read. The table
// covers null, zero, relative (negative) and absolute (positive) values, with most cases sitting
// on a rounding or saturation edge.
uint64_t ClockNow;
int ClockReads;

}  // namespace

// Stands in for the kernel service the conversion reads the time from.
uint64_t ReadSystemTime()
{
    // Counting the reads exposes a needless clock read, which the converted interval alone would
    // not show.
    ++ClockReads;
    return ClockNow;
}

namespace {

using test_support::CaseName;
using test_support::UnitsPerMillisecond;

constexpr uint32_t Infinite = 0xFFFFFFFF;
// One below Infinite, so a very long finite timeout saturates here and does not turn into an
// endless wait.
constexpr uint32_t Longest = 0xFFFFFFFE;
// Has no positive counterpart in int64_t, so it cannot simply be negated. The table expects
// Infinite for it, but Longest for Min + 1.
constexpr int64_t Min = std::numeric_limits<int64_t>::min();
constexpr int64_t Max = std::numeric_limits<int64_t>::max();
// 2020-01-01 on the FILETIME scale.
constexpr uint64_t Now = 132223104000000000ull;

struct ConversionCase {
    const char* Name;
    bool Null;
    int64_t Value;
    // Inside the struct this hides the constant Now; the table's initializers still name the
    // constant.
    uint64_t Now;
    uint32_t Expected;
    int ExpectedClockReads;
};

class TimeoutConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(TimeoutConversionTest, GivesTheIntervalOfTheTable)
{
    const ConversionCase& c = GetParam();
    // Both globals outlive a case, so they are set before the conversion runs.
    ClockNow = c.Now;
    ClockReads = 0;
    // Byte-wise, as the native interface passes it: no alignment beyond 4.
    alignas(8) unsigned char storage[12] = {};
    // Offset 4 in an 8-aligned buffer is never 8-aligned, so the value is copied in as bytes, not
    // stored through an int64_t pointer.
    __builtin_memcpy(storage + 4, &c.Value, sizeof c.Value);
    const auto* timeout = c.Null ? nullptr : reinterpret_cast<const LARGE_INTEGER*>(storage + 4);
    EXPECT_EQ(TimeoutToMilliseconds(timeout), c.Expected);
    EXPECT_EQ(ClockReads, c.ExpectedClockReads) << "the clock is read once, for an absolute time only";
}

// Part of a millisecond rounds up: one unit over 1 ms gives 2, and one unit over 0xFFFFFFFD ms
// gives 0xFFFFFFFE, which is Longest. Absolute times convert the distance from the clock: a
// deadline 5 ms after a clock of 0 gives 5, and one at or before the clock gives 0.
INSTANTIATE_TEST_SUITE_P(
    Timeout, TimeoutConversionTest,
    testing::Values(
        ConversionCase{"NullIsInfinite", true, 0, Now, Infinite, 0}, ConversionCase{"ZeroPolls", false, 0, Now, 0, 0},
        ConversionCase{"OneUnitRoundsUpToOneMillisecond", false, -1, Now, 1, 0},
        ConversionCase{"ExactlyOneMillisecond", false, -UnitsPerMillisecond, Now, 1, 0},
        ConversionCase{"OneUnitOverAMillisecond", false, -UnitsPerMillisecond - 1, Now, 2, 0},
        ConversionCase{"JustBelowTheCap", false, -(int64_t{0xFFFFFFFD} * UnitsPerMillisecond), Now, 0xFFFFFFFD, 0},
        ConversionCase{"RoundsUpOntoTheCap", false, -(int64_t{0xFFFFFFFD} * UnitsPerMillisecond + 1), Now, Longest, 0},
        ConversionCase{"ExactlyTheCap", false, -(int64_t{0xFFFFFFFE} * UnitsPerMillisecond), Now, Longest, 0},
        ConversionCase{"OneUnitPastTheCapSaturates", false, -(int64_t{0xFFFFFFFE} * UnitsPerMillisecond + 1), Now,
                       Longest, 0},
        ConversionCase{"WouldRoundToInfinite", false, -(int64_t{0xFFFFFFFF} * UnitsPerMillisecond), Now, Longest, 0},
        ConversionCase{"LongestRelativeSaturates", false, Min + 1, Now, Longest, 0},
        ConversionCase{"MostNegativeIsInfinite", false, Min, Now, Infinite, 0},
        ConversionCase{"AbsoluteLongPast", false, 1, Now, 0, 1},
        ConversionCase{"AbsoluteJustPast", false, static_cast<int64_t>(Now) - 1, Now, 0, 1},
        ConversionCase{"AbsoluteNow", false, static_cast<int64_t>(Now), Now, 0, 1},
        ConversionCase{"AbsoluteOneUnitAhead", false, static_cast<int64_t>(Now) + 1, Now, 1, 1},
        ConversionCase{"AbsoluteOneMillisecondAhead", false, static_cast<int64_t>(Now) + UnitsPerMillisecond, Now, 1,
                       1},
        ConversionCase{"AbsoluteRoundsUp", false, static_cast<int64_t>(Now) + UnitsPerMillisecond + 1, Now, 2, 1},
        ConversionCase{"AbsoluteAtTheCap", false, static_cast<int64_t>(Now) + int64_t{0xFFFFFFFE} * UnitsPerMillisecond,
                       Now, Longest, 1},
        ConversionCase{"AbsoluteOneUnitPastTheCapSaturates", false,
                       static_cast<int64_t>(Now) + int64_t{0xFFFFFFFE} * UnitsPerMillisecond + 1, Now, Longest, 1},
        ConversionCase{"AbsoluteFarFutureSaturates", false, Max, Now, Longest, 1},
        ConversionCase{"AbsoluteFromTheEpoch", false, 5 * UnitsPerMillisecond, 0, 5, 1},
        // Compared as unsigned: a clock past 2^63 is later than any deadline.
        ConversionCase{"ClockBeyondAnyDeadline", false, Max, uint64_t{1} << 63, 0, 1}),
    CaseName{});

}  // namespace
