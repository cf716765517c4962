// SPDX-License-Identifier: MIT
// The contract of kernel_services.h, one test per promise the logic relies
// on. This one source is built once for each backend, linked beside it alone
// (no module): under Wine over the Windows backend, on the host over the
// POSIX backend under each sanitizer. A backend passes when every test here
// does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "backend_faults.h"
#include "kernel_services.h"
#include "threads.h"

using test_support::JoinMilliseconds;
using test_support::JoinThreadWithin;
using test_support::QueueApc;
using test_support::StartThread;
using test_support::TestThread;
using test_support::YieldThread;

namespace {

// Long enough that a wait which should not end has had every chance to, on
// a loaded machine too; a wait which should end is never held to it.
constexpr uint32_t SettleMilliseconds = 200;

// A fresh event, closed at the end of the test.
class Event {
public:
    Event() : handle_(CreateAutoResetEvent()) {}
    ~Event()
    {
        if (handle_ != nullptr) {
            CloseEvent(handle_);
        }
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE Handle() const { return handle_; }

private:
    HANDLE handle_;
};

// Sleeps, through the services under test: a timed wait on an event that
// nobody signals.
void Pause(uint32_t milliseconds)
{
    Event idle;
    WaitForEvent(idle.Handle(), milliseconds, false);
}

// Waits until count reaches at least target, or the join bound passes.
bool ReachesWithin(const std::atomic<int>& count, int target)
{
    for (uint32_t waited = 0; waited < JoinMilliseconds && count.load() < target; waited += 10) {
        Pause(10);
    }
    return count.load() >= target;
}

// One signal wakes one of two waiters, the next the other: an auto-reset
// event, made non-signalled, whose signal is kept until a wait takes it.
TEST(KernelServicesContract, AnAutoResetEventWakesOneWait)
{
    Event event;
    ASSERT_NE(event.Handle(), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(event.Handle()) & 3u, 0u) << "a handle has its two low bits clear";
    EXPECT_EQ(WaitForEvent(event.Handle(), 0, false), WAIT_TIMEOUT) << "a new event is not signalled";

    std::atomic<int> woken{0};
    std::atomic<uint32_t> results[2] = {{1}, {1}};
    TestThread* waiters[2];
    for (int i = 0; i < 2; ++i) {
        waiters[i] = StartThread([&, i] {
            results[i] = WaitForEvent(event.Handle(), INFINITE, false);
            woken.fetch_add(1);
        });
    }
    SignalEvent(event.Handle());
    ASSERT_TRUE(ReachesWithin(woken, 1)) << "a signal woke no waiter";
    Pause(SettleMilliseconds);
    EXPECT_EQ(woken.load(), 1) << "one signal woke both waiters";
    SignalEvent(event.Handle());
    for (TestThread* waiter : waiters) {
        ASSERT_TRUE(JoinThreadWithin(waiter, JoinMilliseconds)) << "the second signal woke no waiter";
    }
    EXPECT_EQ(results[0].load(), WAIT_OBJECT_0);
    EXPECT_EQ(results[1].load(), WAIT_OBJECT_0);

    // Signalled with nobody waiting, it stays so until one wait takes it,
    // however often it was signalled.
    SignalEvent(event.Handle());
    SignalEvent(event.Handle());
    EXPECT_EQ(WaitForEvent(event.Handle(), INFINITE, false), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForEvent(event.Handle(), 0, false), WAIT_TIMEOUT) << "two signals were kept for two waits";

    // Two events are two: a signal of one is not seen by the other.
    Event other;
    ASSERT_NE(other.Handle(), nullptr);
    EXPECT_NE(other.Handle(), event.Handle());
    SignalEvent(other.Handle());
    EXPECT_EQ(WaitForEvent(event.Handle(), 0, false), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForEvent(other.Handle(), 0, false), WAIT_OBJECT_0);
}

// A zero interval polls: it takes a signal that is there, and otherwise
// reports the timeout without waiting for one; a timed wait runs out the same
// way.
TEST(KernelServicesContract, AZeroIntervalPolls)
{
    Event event;
    ASSERT_NE(event.Handle(), nullptr);
    for (bool alertable : {false, true}) {
        SCOPED_TRACE(alertable ? "alertable" : "not alertable");
        EXPECT_EQ(WaitForEvent(event.Handle(), 0, alertable), WAIT_TIMEOUT);
        SignalEvent(event.Handle());
        EXPECT_EQ(WaitForEvent(event.Handle(), 0, alertable), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForEvent(event.Handle(), 0, alertable), WAIT_TIMEOUT) << "the poll did not reset the event";
    }

    // A poll never waits: one on a thread of its own ends though nobody
    // signals, and so does a short timed wait.
    std::atomic<uint32_t> polled{1};
    std::atomic<uint32_t> timed{1};
    TestThread* poller = StartThread([&] {
        polled = WaitForEvent(event.Handle(), 0, false);
        timed = WaitForEvent(event.Handle(), 10, false);
    });
    ASSERT_TRUE(JoinThreadWithin(poller, JoinMilliseconds)) << "a poll or a 10 ms wait did not return";
    EXPECT_EQ(polled.load(), WAIT_TIMEOUT);
    EXPECT_EQ(timed.load(), WAIT_TIMEOUT);
}

thread_local int ThreadMarker;

// A user APC ends an alertable wait with WAIT_IO_COMPLETION, having run on
// the waiting thread inside the wait, and leaves the event as it was. A wait
// that is not alertable runs no APC and goes on until the event is signalled;
// the APC waits for the next alertable wait.
TEST(KernelServicesContract, AnApcEndsAnAlertableWaitWithWaitIoCompletion)
{
    Event event;
    ASSERT_NE(event.Handle(), nullptr);
    std::atomic<const int*> ranOn{nullptr};
    std::atomic<bool> ranBeforeReturn{false};
    std::atomic<uint32_t> alertableResult{1};
    const int* waiterMarker = nullptr;
    TestThread* waiter = StartThread([&] {
        waiterMarker = &ThreadMarker;
        alertableResult = WaitForEvent(event.Handle(), INFINITE, true);
        ranBeforeReturn = ranOn.load() != nullptr;
    });
    QueueApc(waiter, [&] { ranOn = &ThreadMarker; });
    ASSERT_TRUE(JoinThreadWithin(waiter, JoinMilliseconds)) << "the APC did not end the alertable wait";
    EXPECT_EQ(alertableResult.load(), WAIT_IO_COMPLETION);
    EXPECT_TRUE(ranBeforeReturn.load()) << "the wait returned before its APC ran";
    EXPECT_EQ(ranOn.load(), waiterMarker) << "the APC ran on another thread";
    EXPECT_EQ(WaitForEvent(event.Handle(), 0, false), WAIT_TIMEOUT) << "the APC signalled the event";

    std::atomic<bool> ran{false};
    std::atomic<bool> queued{false};
    std::atomic<uint32_t> plainResult{1};
    std::atomic<bool> ranDuringPlainWait{true};
    std::atomic<uint32_t> laterPoll{1};
    TestThread* plain = StartThread([&] {
        plainResult = WaitForEvent(event.Handle(), INFINITE, false);
        ranDuringPlainWait = ran.load();
        while (!queued.load()) {
            YieldThread();
        }
        laterPoll = WaitForEvent(event.Handle(), 0, true);
    });
    QueueApc(plain, [&] { ran = true; });
    queued = true;
    Pause(SettleMilliseconds);
    SignalEvent(event.Handle());
    ASSERT_TRUE(JoinThreadWithin(plain, JoinMilliseconds)) << "the signal did not end the wait";
    EXPECT_EQ(plainResult.load(), WAIT_OBJECT_0) << "an APC ended a wait that was not alertable";
    EXPECT_FALSE(ranDuringPlainWait.load()) << "an APC ran inside a wait that was not alertable";
    EXPECT_EQ(laterPoll.load(), WAIT_IO_COMPLETION) << "the queued APC did not run in the next alertable poll";
    EXPECT_TRUE(ran.load());
}

// ConsumeSignal takes the signal it is given, on any thread: the event is
// left non-signalled, ready for the next signal.
TEST(KernelServicesContract, ConsumeSignalTakesTheSignal)
{
    Event event;
    ASSERT_NE(event.Handle(), nullptr);
    for (int round = 0; round < 3; ++round) {
        SignalEvent(event.Handle());
        ConsumeSignal(event.Handle());
        EXPECT_EQ(WaitForEvent(event.Handle(), 0, false), WAIT_TIMEOUT) << "round " << round;
    }

    // Signalled here, taken there; with an APC queued, which it does not run.
    std::atomic<bool> ran{false};
    std::atomic<bool> go{false};
    std::atomic<uint32_t> after{1};
    std::atomic<bool> ranDuringConsume{true};
    SignalEvent(event.Handle());
    TestThread* taker = StartThread([&] {
        while (!go.load()) {
            YieldThread();
        }
        ConsumeSignal(event.Handle());
        ranDuringConsume = ran.load();
        after = WaitForEvent(event.Handle(), 0, false);
    });
    QueueApc(taker, [&] { ran = true; });
    go = true;
    ASSERT_TRUE(JoinThreadWithin(taker, JoinMilliseconds)) << "ConsumeSignal blocked on a signalled event";
    EXPECT_FALSE(ranDuringConsume.load()) << "ConsumeSignal ran a user APC";
    EXPECT_EQ(after.load(), WAIT_TIMEOUT) << "the signal was not taken";
}

// A thread slot reads null on every thread until that thread sets it, each
// thread's value is its own, and a slot allocated afresh reads null again
// where the one before it was set.
TEST(KernelServicesContract, AFreshSlotReadsNull)
{
    int mine = 0;
    int theirs = 0;
    const uint32_t slot = AllocateThreadSlot();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetThreadSlotValue(slot), nullptr);
    SetThreadSlotValue(slot, &mine);

    std::atomic<void*> seenFirst{&mine};
    std::atomic<void*> seenAfterSet{nullptr};
    TestThread* other = StartThread([&] {
        seenFirst = GetThreadSlotValue(slot);
        SetThreadSlotValue(slot, &theirs);
        seenAfterSet = GetThreadSlotValue(slot);
    });
    ASSERT_TRUE(JoinThreadWithin(other, JoinMilliseconds));
    EXPECT_EQ(seenFirst.load(), nullptr) << "another thread saw this thread's value";
    EXPECT_EQ(seenAfterSet.load(), &theirs);
    EXPECT_EQ(GetThreadSlotValue(slot), &mine) << "another thread's value replaced this thread's";
    FreeThreadSlot(slot);

    // Freed with a value set, then allocated again: often the same index.
    const uint32_t again = AllocateThreadSlot();
    ASSERT_NE(again, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(GetThreadSlotValue(again), nullptr) << "slot " << again << " kept a value across a free";
    FreeThreadSlot(again);
}

// A lock is made, entered and left, again and again, by one thread and by
// several in turn, and then deleted; while one thread holds it, no other
// enters.
TEST(KernelServicesContract, ALockIsMadeEnteredAndLeft)
{
    KernelLock lock;
    ASSERT_TRUE(TryInitializeLock(&lock));
    EnterLock(&lock);
    LeaveLock(&lock);

    constexpr int ThreadCount = 4;
    constexpr int RoundCount = 20000;
    int inside = 0;  // under the lock
    int overlaps = 0;
    int64_t total = 0;
    // A lock that excludes nothing must be caught: the threads start their
    // rounds together (started one after another, each could finish before
    // the next begins), and a holder now and then yields inside, giving the
    // others time to enter if the lock lets them.
    std::atomic<int> ready{0};
    TestThread* threads[ThreadCount];
    for (TestThread*& thread : threads) {
        thread = StartThread([&] {
            ready.fetch_add(1);
            while (ready.load() < ThreadCount) {
                YieldThread();
            }
            for (int round = 0; round < RoundCount; ++round) {
                EnterLock(&lock);
                if (++inside != 1) {
                    ++overlaps;
                }
                if (round % 64 == 0) {
                    YieldThread();
                }
                ++total;
                --inside;
                LeaveLock(&lock);
            }
        });
    }
    for (TestThread* thread : threads) {
        ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, int64_t{ThreadCount} * RoundCount);
    DeleteLock(&lock);

    // The storage serves a new lock once the old one is deleted.
    ASSERT_TRUE(TryInitializeLock(&lock));
    EnterLock(&lock);
    LeaveLock(&lock);
    DeleteLock(&lock);
}

// A lock's creation reports a kernel out of memory as false, and the next
// creation, with memory again, succeeds.
TEST(KernelServicesContract, ALocksCreationCanFail)
{
    if (!contract::FailNextLockCreation()) {
        GTEST_SKIP() << "this backend cannot make a lock's creation fail";
    }
    KernelLock lock;
    EXPECT_FALSE(TryInitializeLock(&lock)) << "a failed creation reported a lock";
    ASSERT_TRUE(TryInitializeLock(&lock)) << "the fault outlived the one creation it was for";
    EnterLock(&lock);
    LeaveLock(&lock);
    DeleteLock(&lock);
}

}  // namespace
