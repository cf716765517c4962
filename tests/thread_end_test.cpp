// SPDX-License-Identifier: MIT
// A thread that ends from inside a user APC, the usual way to stop a worker
// blocked in an alertable call: the calls it was in leave nothing behind.
// Their blocks are gone from the queues, so a later partner finds no one (a
// partner that would take one would write into a stack that no longer exists
// and signal an event that is closed), and every event made for them is
// closed. A partner that took one of them before the end keeps its pairing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "case_names.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

struct EndCase {
    const char* Name;
    Side OuterSide;    // the thread's own call, alertable
    bool Nested;       // an APC of that call makes an alertable call in turn,
    Side NestedSide;   // of this kind, and the thread ends inside its wait
    bool OuterTaken;   // a partner takes the thread's own call before the end
    bool NestedTaken;  // a partner takes the nested call before the end
};

const EndCase EndCases[] = {
    {"AlertableWait", Side::Wait, false, Side::Wait, false, false},
    {"AlertableRelease", Side::Release, false, Side::Wait, false, false},
    {"AlertableWaitTakenJustBefore", Side::Wait, false, Side::Wait, true, false},
    {"NestedAlertableCall", Side::Wait, true, Side::Release, false, false},
    {"NestedAlertableCallInARelease", Side::Release, true, Side::Wait, false, false},
    {"NestedAlertableCallInterruptedTakenJustBefore", Side::Wait, true, Side::Release, true, false},
    {"NestedAlertableCallTakenJustBefore", Side::Wait, true, Side::Release, false, true},
};

// Enough rounds that the stacks of ended threads are released and reused
// while the test runs, so that a touch of one would show.
constexpr int Rounds = 6;

void EndOneThread(const EndCase& row, uintptr_t outerKey, uintptr_t nestedKey)
{
    const size_t before = OpenKernelObjectCount();
    std::atomic<bool> go{false};
    std::atomic<bool> nestedStarted{false};
    std::atomic<bool> inEndingApc{false};
    std::atomic<bool> endNow{false};
    std::atomic<bool> aCallReturned{false};

    TestThread* thread = StartThread([&] {
        WaitUntilSet(go);
        Call(row.OuterSide, outerKey, Patient, true);
        aCallReturned = true;
    });
    const size_t started = OpenKernelObjectCount();
    go = true;
    SleepMilliseconds(SettleMilliseconds);
    size_t eventsOfTheThread = 1;
    if (row.Nested) {
        QueueApc(thread, [&] {
            nestedStarted = true;
            Call(row.NestedSide, nestedKey, Patient, true);
            aCallReturned = true;
        });
        WaitUntilSet(nestedStarted);
        SleepMilliseconds(SettleMilliseconds);
        eventsOfTheThread = 2;
    }
    EXPECT_EQ(OpenKernelObjectCount(), started + eventsOfTheThread) << "the thread's calls did not make their events";

    QueueApc(thread, [&] {
        inEndingApc = true;
        WaitUntilSet(endNow);
        EndThisThread();
    });
    WaitUntilSet(inEndingApc);
    if (row.OuterTaken) {
        EXPECT_EQ(Call(Opposite(row.OuterSide), outerKey, Poll), StatusSuccess)
            << "the interrupted call was not queued";
    }
    if (row.NestedTaken) {
        EXPECT_EQ(Call(Opposite(row.NestedSide), nestedKey, Poll), StatusSuccess) << "the nested call was not queued";
    }
    endNow = true;
    ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds)) << "the thread did not end";
    EXPECT_FALSE(aCallReturned.load());

    EXPECT_EQ(OpenKernelObjectCount(), before) << "an event of the ended thread is still open";
    EXPECT_EQ(Call(Opposite(row.OuterSide), outerKey, Poll), StatusTimeout)
        << "a partner took the " << SideName(row.OuterSide) << " of a thread that has ended";
    if (row.Nested) {
        EXPECT_EQ(Call(Opposite(row.NestedSide), nestedKey, Poll), StatusTimeout)
            << "a partner took the nested " << SideName(row.NestedSide) << " of a thread that has ended";
    }
}

void PrintTo(const EndCase& row, std::ostream* out)
{
    *out << row.Name;
}

class ThreadEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(ThreadEndTest, AThreadThatEndsInsideACallLeavesNothingBehind)
{
    const EndCase& row = GetParam();
    const uintptr_t outerKey = 0xA000 + 0x10 * static_cast<uintptr_t>(&row - EndCases);
    const uintptr_t nestedKey = outerKey + 4;
    // The census counts the test thread's own wake event only if it exists
    // before the first count.
    ASSERT_EQ(Release(outerKey + 8, Poll), StatusTimeout);
    for (int round = 0; round < Rounds && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        EndOneThread(row, outerKey, nestedKey);
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadEnd, ThreadEndTest, testing::ValuesIn(EndCases), CaseName{});

}  // namespace
