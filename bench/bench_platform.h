/* SPDX-License-Identifier: MIT */
// What the benchmark needs of the system it runs on, apart from the module
// and the threads (the tests' own, tests/support/threads.h): the plain kernel
// event that serves as the baseline. Each build has one implementation of the
// build's description (bench_platform_<name>.cpp, picked in
// bench/CMakeLists.txt); the rest, the plain event above all, is the same
// kernel-services operations in both (bench_platform_shared.cpp). The
// measurements are written once against this header.
#ifndef TESMO_BENCH_PLATFORM_H
#define TESMO_BENCH_PLATFORM_H

#include <cstdint>
#include <string>

#include "tesmo.h"
#include "threads.h"

namespace bench {

using test_support::JoinThread;
using test_support::StartThread;
using test_support::TestThread;
using test_support::ThreadStack;
using test_support::YieldThread;

// Which build is measured, for the results: the backend and, when it is
// known, the runtime under it ("windows build (tesmo.dll) under Wine 8.0").
// Written once (bench_platform_shared.cpp) from the platform's description.
const char* BuildName();
std::string DescribeBuild();

// A short label for file names and plot titles ("windows", "host").
const char* BuildTag();

// The platform's own auto-reset event, the floor a rendezvous is measured
// against: the operations of the kernel-services backend the module is built
// over (kernel_services.h), which on Windows are CreateEventW(no security,
// auto-reset, non-signalled, no name), SetEvent, WaitForSingleObjectEx
// (INFINITE, then 0, not alertable) and CloseHandle, one kernel32 call each,
// and on the host the POSIX backend's. Creation never fails: the process
// stops instead.
struct PlainEvent;
PlainEvent* CreatePlainEvent();
void SignalPlainEvent(PlainEvent* event);
void WaitPlainEvent(PlainEvent* event);
// A zero-timeout wait; true if the event was signalled (and is now reset).
bool PollPlainEvent(PlainEvent* event);
void ClosePlainEvent(PlainEvent* event);

// Closes a handle that NtCreateKeyedEvent returned, as its owner does (the
// backend's CloseEvent: CloseHandle on Windows).
void CloseKeyedEventHandle(HANDLE handle);

}  // namespace bench

#endif
