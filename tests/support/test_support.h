/* SPDX-License-Identifier: MIT */
// What the tests need of the system they run on, apart from the module itself:
// threads and user APCs (threads.h), sleeps and clocks. Each platform the
// tests run on has one implementation of this header; the tests are written
// once against it.
#ifndef TESMO_TEST_SUPPORT_H
#define TESMO_TEST_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tesmo.h"
#include "threads.h"
#include "time_units.h"

namespace test_support {

// NTSTATUS values, written out here so that the tests check the module's
// numbers rather than share its definitions.
constexpr NTSTATUS StatusSuccess = 0x00000000;
constexpr NTSTATUS StatusUserApc = 0x000000C0;
constexpr NTSTATUS StatusTimeout = 0x00000102;
constexpr NTSTATUS StatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS StatusNoMemory = static_cast<NTSTATUS>(0xC0000017u);

// Runs the user APCs already queued to the calling thread, if any, and
// returns without waiting for more.
void RunPendingApcs();

// How many kernel objects the process holds open: every handle under Windows,
// every event of the backend on the host. Counted while no other thread makes
// or closes any.
size_t OpenKernelObjectCount();

void SleepMilliseconds(uint32_t milliseconds);

// A monotonic clock in milliseconds.
uint64_t NowMilliseconds();

// The system time in 100-ns units since 1601-01-01 UTC.
int64_t SystemTimeNow();

}  // namespace test_support

#endif
