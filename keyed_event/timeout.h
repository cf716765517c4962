/* SPDX-License-Identifier: MIT */
// Conversion of a native timeout to a kernel wait interval.
#ifndef TESMO_TIMEOUT_H
#define TESMO_TIMEOUT_H

#include <stdint.h>

#include "tesmo.h"

// 100-ns units, as native timeouts and FILETIME count them.
constexpr uint64_t UnitsPerMillisecond = 10000;

// The longest finite interval: one millisecond short of INFINITE, so that no
// finite timeout ever waits without limit.
constexpr uint32_t LongestFiniteWaitMilliseconds = 0xFFFFFFFEu;

// Returns the interval in milliseconds for a wait with this timeout:
//  - null, or the most negative value: INFINITE;
//  - zero: 0, a poll;
//  - negative: an interval of -*timeout units, rounded up to milliseconds;
//  - positive: the time left until that absolute system time, rounded up,
//    or 0 if it has passed (reads the clock once).
// Finite results are capped at LongestFiniteWaitMilliseconds. Does not block.
uint32_t TimeoutToMilliseconds(const LARGE_INTEGER* timeout);

#endif
