/* SPDX-License-Identifier: MIT */
// The threads of the tests and of the benchmarks: started, joined, sent user
// APCs. One implementation per platform (threads_windows.cpp over kernel32,
// threads_posix.cpp over the POSIX backend's own threads, whose APCs and
// thread ends the backend delivers); it needs nothing of the module, so the
// kernel services' contract test runs on it too.
#ifndef TESMO_THREADS_H
#define TESMO_THREADS_H

#include <cstdint>
#include <functional>

namespace test_support {

// How long a test waits for a thread it expects to end before it calls the
// thread stuck: far beyond anything a loaded machine takes.
constexpr uint32_t JoinMilliseconds = 30000;

// The stack a thread gets: the platform's default, or one that is enough for
// the benchmarks' bodies and lets a thousand parked threads fit in a 32-bit
// process.
enum class ThreadStack { Default, Small };

struct TestThread;

// Starts a thread running body, and returns once it runs, so that an APC
// queued to it runs after its body has begun. Never fails: the process stops
// if no thread can be made. The thread must be joined.
TestThread* StartThread(std::function<void()> body, ThreadStack stack = ThreadStack::Default);

// Waits for the thread to end and frees it. Once it returns, the thread's
// detach has reached the module.
void JoinThread(TestThread* thread);

// Waits up to milliseconds for the thread to end; true if it has (and it is
// then freed), false if it is still running (and still owned by the caller).
bool JoinThreadWithin(TestThread* thread, uint32_t milliseconds);

// Queues a user APC that runs body on the thread, inside an alertable wait.
// The thread must not have ended.
void QueueApc(TestThread* thread, std::function<void()> body);

// Ends the calling thread where it stands, as ExitThread does: its thread
// detach runs on it at once, deeper in its stack, and then it is gone. The
// frames it leaves are abandoned: no code of theirs runs again and no
// destructor of theirs runs. From a user APC, the wait it interrupted is
// abandoned with them. Only on a thread made by StartThread.
[[noreturn]] void EndThisThread();

// Gives up the rest of the calling thread's time slice.
void YieldThread();

}  // namespace test_support

#endif
