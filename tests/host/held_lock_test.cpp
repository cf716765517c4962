// SPDX-License-Identifier: MIT
// Ends beside a held QueueLock, over the POSIX backend: a thread in no call
// ends while another thread holds the lock inside a call, and the process
// detach runs on a thread whose slot marks calls in progress. The backend
// kills no thread, so the holder here is kept inside the lock by its
// enter-lock hook and let go once the test has seen the end; the lock entries
// of the ending thread are counted by a hook of its own. Host only (under
// Wine, tests/windows/held_lock_test.cpp kills the holder).
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "case_names.h"
#include "held_lock_cases.h"
#include "kernel_control.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

// Far beyond anything a loaded machine takes for a thread to end.
constexpr uint32_t EndBoundMilliseconds = 60000;

void CountEntry(void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

// A thread whose call enters QueueLock and stays there until let go.
class Holder {
public:
    Holder()
    {
        thread_ = StartThread([this] {
            kernel_control::SetEnterLockHook(&Hold, this);
            Wait(0xE0F0, Poll);
            kernel_control::SetEnterLockHook(nullptr, nullptr);
        });
        WaitUntilSet(holding_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder()
    {
        letGo_ = true;
        JoinThread(thread_);
    }

private:
    // At the call's first entry only.
    static void Hold(void* context)
    {
        auto* self = static_cast<Holder*>(context);
        if (!self->holding_.exchange(true)) {
            WaitUntilSet(self->letGo_);
        }
    }

    TestThread* thread_ = nullptr;
    std::atomic<bool> holding_{false};
    std::atomic<bool> letGo_{false};
};

class ThreadEndBesideAHeldLockTest : public testing::TestWithParam<ThreadEndCase> {};

// A thread that is in no call ends while another thread is inside the lock:
// its detach closes its wake event and takes no lock. One that took the lock
// for every ending thread would wait here until the holder let go; where the
// holder has been killed, for ever, under the loader lock.
TEST_P(ThreadEndBesideAHeldLockTest, AThreadInNoCallEndsWithoutTheLock)
{
    const ThreadEndCase& row = GetParam();
    // The census counts this thread's own wake event only if it exists
    // before the first count.
    ASSERT_EQ(Release(0xE014, Poll), StatusTimeout);
    const kernel_control::Census before = kernel_control::TakeCensus();

    NTSTATUS status = -1;
    std::atomic<bool> endNow{false};
    std::atomic<int> entriesAtEnd{0};
    TestThread* ending = StartThreadAfterEarlierCall(
        row, 0xE010, &status, [] {}, endNow,
        [&entriesAtEnd] { kernel_control::SetEnterLockHook(&CountEntry, &entriesAtEnd); });
    EXPECT_EQ(status, row.Status) << "the ending thread's earlier call";

    bool ended = false;
    {
        Holder holder;
        endNow = true;
        ended = JoinThreadWithin(ending, EndBoundMilliseconds);
    }  // the holder lets go
    if (!ended) {
        JoinThread(ending);
    }
    EXPECT_TRUE(ended) << "the thread in no call did not end within " << EndBoundMilliseconds / 1000
                       << " s: its detach waits for the lock another thread holds";
    EXPECT_EQ(entriesAtEnd.load(), 0) << "the detach of a thread in no call entered QueueLock";
    EXPECT_EQ(kernel_control::TakeCensus(), before) << "the ended thread's wake event is still open";
}

INSTANTIATE_TEST_SUITE_P(HeldLock, ThreadEndBesideAHeldLockTest, testing::ValuesIn(ThreadEndCases), CaseName{});

// What the process end below saw, as its exit status.
constexpr int ProcessEnded = 0;
constexpr int DetachEnteredTheLock = 1;
constexpr int EventsLeftOpen = 2;
constexpr int ProcessDidNotEnd = 3;

// The process end: from an APC inside row's alertable calls (or a wait of
// the thread's own), the process detach runs on the thread, and the process
// exits at once, as ExitProcess ends it. Never returns.
[[noreturn]] void EndTheProcessFromAnApc(const ProcessEndCase& row)
{
    TestThread* ending = StartThreadInAlertableCalls(row, 0xE020, [] {});
    QueueApc(ending, [&row] {
        static std::atomic<int> entries{0};
        const kernel_control::Census before = kernel_control::TakeCensus();
        kernel_control::SetEnterLockHook(&CountEntry, &entries);
        kernel_control::UnloadModule();
        kernel_control::SetEnterLockHook(nullptr, nullptr);
        const kernel_control::Census after = kernel_control::TakeCensus();
        if (entries.load() != 0) {
            std::fprintf(stderr, "the process detach entered QueueLock %d times\n", entries.load());
            _exit(DetachEnteredTheLock);
        }
        if (after.OpenEvents + static_cast<size_t>(row.Events) != before.OpenEvents) {
            std::fprintf(stderr, "the process detach closed %zu events of %d\n", before.OpenEvents - after.OpenEvents,
                         row.Events);
            _exit(EventsLeftOpen);
        }
        _exit(ProcessEnded);
    });
    SleepMilliseconds(EndBoundMilliseconds);
    std::fprintf(stderr, "the process detach did not end\n");
    _exit(ProcessDidNotEnd);
}

class ProcessEndFromAnApcTest : public testing::TestWithParam<ProcessEndCase> {};

// The process detach on a thread whose slot marks calls in progress (the
// process ended from an APC inside them; for contrast, also on one whose
// slot holds its wake event) closes their events and withdraws nothing: at a real process end the other threads are
// gone, and one of them may have died inside QueueLock, which must not be waited for then. The backend forbids deleting
// a lock that is held, so no holder is kept here: the rule itself is tested, by counting the detach's lock entries. In
// a process of its own, since the abandoned calls stay queued.
TEST_P(ProcessEndFromAnApcTest, TheProcessDetachEntersNoLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndTheProcessFromAnApc(GetParam()), testing::ExitedWithCode(ProcessEnded), "");
}

INSTANTIATE_TEST_SUITE_P(ProcessEnd, ProcessEndFromAnApcTest, testing::ValuesIn(ProcessEndCases), CaseName{});

}  // namespace
