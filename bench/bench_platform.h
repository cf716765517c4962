/* SPDX-License-Identifier: MIT */
// What the benchmark needs of the system it runs on, apart from the module:
// threads, and the plain kernel event that serves as the baseline. Each build
// has one implementation of the threads and the build's description
// (bench_platform_<name>.cpp, picked in bench/CMakeLists.txt); the rest, the
// plain event above all, is the same kernel-services operations in both
// (bench_platform_shared.cpp). The measurements are written once against
// this header.
#ifndef TESMO_BENCH_PLATFORM_H
#define TESMO_BENCH_PLATFORM_H

#include <cstdint>
#include <string>

#include "tesmo.h"

namespace bench {

// Which build is measured, for the results: the backend and, when it is
// known, the runtime under it ("windows build (tesmo.dll) under Wine 8.0").
// Written once (bench_platform_shared.cpp) from the platform's description.
const char* BuildName();
std::string DescribeBuild();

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
