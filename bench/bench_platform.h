/* SPDX-License-Identifier: MIT */
// What the benchmark needs of the system it runs on, apart from the module:
// threads, the plain kernel event that serves as the baseline, and a clock.
// Each build has one implementation of this header (bench_platform_<name>.cpp,
// picked in bench/CMakeLists.txt); the measurements are written once against
// it.
#ifndef TESMO_BENCH_PLATFORM_H
#define TESMO_BENCH_PLATFORM_H

#include <cstdint>

#include "tesmo.h"

namespace bench {

// Which build is measured, for the results: the backend and, when it is
// known, the runtime under it ("windows build (tesmo.dll) under Wine 8.0").
const char* BuildName();

// A short label for file names and plot titles ("windows", "host").
const char* BuildTag();

struct BenchThread;

// Starts a thread running body(context) on a small stack. Never fails: the
// process stops if no thread can be made. The thread must be joined.
BenchThread* StartThread(void (*body)(void*), void* context);

// Waits for the thread to end and frees it.
void JoinThread(BenchThread* thread);

// Gives up the rest of the calling thread's time slice.
void YieldThread();

void SleepMilliseconds(uint32_t milliseconds);

// A monotonic clock in nanoseconds, cheap enough to read once per sample.
uint64_t NowNanoseconds();

// The platform's own auto-reset event, the floor a rendezvous is measured
// against: CreateEventW(no security, auto-reset, non-signalled, no name),
// SetEvent, WaitForSingleObject(INFINITE), WaitForSingleObjectEx(0, FALSE)
// and CloseHandle on Windows; on the host, the same operations of the
// backend the module is built over (kernel_services.h). Creation never
// fails: the process stops instead.
struct PlainEvent;
PlainEvent* CreatePlainEvent();
void SignalPlainEvent(PlainEvent* event);
void WaitPlainEvent(PlainEvent* event);
// A zero-timeout wait; true if the event was signalled (and is now reset).
bool PollPlainEvent(PlainEvent* event);
void ClosePlainEvent(PlainEvent* event);

// Closes a handle that NtCreateKeyedEvent returned, as its owner does
// (CloseHandle on Windows, the backend's CloseEvent on the host).
void CloseKeyedEventHandle(HANDLE handle);

}  // namespace bench

#endif
