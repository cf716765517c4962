// SPDX-License-Identifier: MIT
#include "timeout.h"

#include "kernel_services.h"

static_assert(LongestFiniteWaitMilliseconds == INFINITE - 1, "no finite timeout is INFINITE");

// units / UnitsPerMillisecond, for units small enough that the quotient fits
// 32 bits, by long division in 16-bit digits. Every step fits 32 bits, so a 32-bit build needs no 64-bit division
// helper from libgcc, which would bring unwind tables into the image.
static uint32_t DivideByUnitsPerMillisecond(uint64_t units)
{
    constexpr uint32_t Divisor = static_cast<uint32_t>(UnitsPerMillisecond);
    static_assert(Divisor <= 0xFFFF, "each partial dividend must fit 32 bits");
    uint32_t quotient = 0;
    uint32_t remainder = 0;
    for (int shift = 32; shift >= 0; shift -= 16) {
        const uint32_t partial = (remainder << 16) | static_cast<uint32_t>((units >> shift) & 0xFFFF);
        quotient = (quotient << 16) | (partial / Divisor);
        remainder = partial % Divisor;
    }
    return quotient;
}

// Rounds a count of units up to whole milliseconds, capped.
static uint32_t UnitsToMilliseconds(uint64_t units)
{
    // Anything at or above this many units rounds up past the cap; checking
    // first keeps the rounding addition from overflowing.
    constexpr uint64_t CappedUnits = (LongestFiniteWaitMilliseconds - 1) * UnitsPerMillisecond + 1;
    static_assert(CappedUnits + UnitsPerMillisecond < (UnitsPerMillisecond << 32), "quotient fits 32 bits");
    if (units >= CappedUnits) {
        return LongestFiniteWaitMilliseconds;
    }
    return DivideByUnitsPerMillisecond(units + UnitsPerMillisecond - 1);
}

uint32_t TimeoutToMilliseconds(const LARGE_INTEGER* timeout)
{
    if (timeout == nullptr) {
        return INFINITE;
    }
    // Copied out whole: the platform declares LARGE_INTEGER as a union the
    // module does not see, and its storage may be only 4-byte aligned.
    int64_t value;
    __builtin_memcpy(&value, timeout, sizeof value);

    if (value == 0) {
        return 0;
    }
    if (value == INT64_MIN) {
        return INFINITE;
    }
    if (value < 0) {
        return UnitsToMilliseconds(static_cast<uint64_t>(-value));
    }
    const uint64_t deadline = static_cast<uint64_t>(value);
    const uint64_t now = ReadSystemTime();
    if (deadline <= now) {
        return 0;
    }
    return UnitsToMilliseconds(deadline - now);
}
