/* SPDX-License-Identifier: MIT */
// The native interface's unit of time, for every test program and the
// schedule explorer: timeouts count 100-ns units. Written out here, not taken
// from the module, so that the tests check the module's arithmetic.
#ifndef TESMO_TIME_UNITS_H
#define TESMO_TIME_UNITS_H

#include <cstdint>

namespace test_support {

constexpr int64_t UnitsPerMillisecond = 10000;

}  // namespace test_support

#endif
