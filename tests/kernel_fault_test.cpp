// SPDX-License-Identifier: MIT
// Kernel failures the module must survive, and the moment between the end of
// a wait and the lock being retaken, made to happen on demand through the
// kernel faults of tests/support/kernel_faults.h.
#include <gtest/gtest.h>

#include <atomic>

#include "case_names.h"
#include "kernel_faults.h"
#include "keyed_calls.h"
#include "late_partner_cases.h"

using namespace test_support;

namespace {

constexpr uintptr_t SpareKey = 0xC004;

NTSTATUS MakeHandle(bool open, PHANDLE handle)
{
    return open ? NtOpenKeyedEvent(handle, 0, nullptr) : NtCreateKeyedEvent(handle, 0, nullptr, 0);
}

struct MakeCase {
    const char* Name;
    bool Open;
};

using FailedEventTest = KernelFaultCaseTest<MakeCase>;

// Create and open report a kernel that makes no event, and leave the
// caller's variable alone; only that one creation failed.
TEST_P(FailedEventTest, CreateAndOpenReportUnsuccessfulAndLeaveTheCallersVariableAsItWas)
{
    const bool open = GetParam().Open;
    const HANDLE untouched = reinterpret_cast<HANDLE>(0x5A5A5A50);
    HANDLE handle = untouched;
    const int64_t balance = ModuleEventBalance();
    const uint32_t triedBefore = ThreadEvents().Tried;

    FailEventCreations(1);
    EXPECT_EQ(MakeHandle(open, &handle), StatusUnsuccessful);
    EXPECT_GE(ThreadEvents().Tried - triedBefore, 1u);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(ModuleEventBalance(), balance);

    ASSERT_EQ(MakeHandle(open, &handle), StatusSuccess);
    EXPECT_NE(handle, untouched);
    EXPECT_TRUE(CloseKeyedEvent(handle));
}

INSTANTIATE_TEST_SUITE_P(KernelFault, FailedEventTest,
                         testing::Values(MakeCase{"Create", false}, MakeCase{"Open", true}), CaseName{});

struct FirstCallCase {
    const char* Name;
    Side Caller;
    Timeout Limit;  // of the call that cannot have its event
};

using FailedWakeEventTest = KernelFaultCaseTest<FirstCallCase>;

// A thread whose first call cannot have its wake event gets STATUS_NO_MEMORY
// at once, with no limit and a limited timeout alike, and touches nothing,
// not even a partner already blocked on its key; its next call tries again,
// makes the event and pairs.
TEST_P(FailedWakeEventTest, TheFirstCallFailsWithoutTouchingThePartnerAndTheNextOneWorks)
{
    const FirstCallCase& c = GetParam();
    constexpr uintptr_t key = 0xC100;
    BackgroundCall partner(Opposite(c.Caller), key, Patient);
    SleepMilliseconds(SettleMilliseconds);  // its thread has its wake event now
    const int64_t balance = ModuleEventBalance();

    std::atomic<NTSTATUS> failed{-1};
    std::atomic<NTSTATUS> retried{-1};
    std::atomic<uint32_t> triedByFirst{0};
    std::atomic<uint32_t> triedByBoth{0};
    std::atomic<bool> retry{false};
    TestThread* thread = StartThread([&] {
        const uint32_t before = ThreadEvents().Tried;
        FailEventCreations(1);
        const NTSTATUS status = Call(c.Caller, key, c.Limit);
        triedByFirst = ThreadEvents().Tried - before;
        failed = status;
        WaitUntilSet(retry);
        retried = Call(c.Caller, key, Poll);
        triedByBoth = ThreadEvents().Tried - before;
    });
    const uint64_t start = NowMilliseconds();
    while (failed.load() == -1 && NowMilliseconds() - start < 20000) {
        SleepMilliseconds(1);
    }
    EXPECT_EQ(failed.load(), StatusNoMemory);
    EXPECT_EQ(ModuleEventBalance(), balance) << "the failed call made an event";
    EXPECT_TRUE(partner.StaysBlocked()) << "the failed call took its partner";

    retry = true;
    ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
    EXPECT_EQ(triedByFirst.load(), 1u);
    EXPECT_EQ(triedByBoth.load(), 2u) << "the next call must try again";
    EXPECT_EQ(retried.load(), StatusSuccess);
    EXPECT_EQ(partner.Finish(), StatusSuccess);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, FailedWakeEventTest,
                         testing::Values(FirstCallCase{"WaitNoLimit", Side::Wait, NoLimit},
                                         FirstCallCase{"ReleaseNoLimit", Side::Release, NoLimit},
                                         FirstCallCase{"WaitPatient", Side::Wait, Patient},
                                         FirstCallCase{"ReleasePatient", Side::Release, Patient}),
                         CaseName{});

// A call made by an APC inside an alertable wait, whose own event cannot be
// made, fails alone: the interrupted call is still queued for its partner.
TEST_F(KernelFaultTest, ANestedCallWithNoEventFailsAloneAndTheInterruptedCallKeepsItsPlace)
{
    constexpr uintptr_t key = 0xC200;
    constexpr uintptr_t nestedKey = 0xC204;
    std::atomic<NTSTATUS> outer{-1};
    std::atomic<NTSTATUS> nested{-1};
    std::atomic<NTSTATUS> partner{-1};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* thread = StartThread([&] {
        outer = Wait(key, Patient, true);
        nextPoll = Wait(SpareKey, Poll);
    });
    SleepMilliseconds(SettleMilliseconds);
    QueueApc(thread, [&] {
        FailEventCreations(1);
        nested = Wait(nestedKey, Patient);
        FailEventCreations(0);
        TestThread* releaser = StartThread([&] { partner = Release(key, Poll); });
        JoinThread(releaser);
    });
    ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
    EXPECT_EQ(nested.load(), StatusNoMemory);
    EXPECT_EQ(partner.load(), StatusSuccess) << "the interrupted call left its queue";
    EXPECT_EQ(outer.load(), StatusSuccess);
    EXPECT_EQ(nextPoll.load(), StatusTimeout);
    EXPECT_EQ(Release(nestedKey, Poll), StatusTimeout) << "the failed nested call left a block behind";
}

struct FailedWaitCase {
    const char* Name;
    Side Caller;
    uint32_t Result;  // what the kernel wait returns instead of waiting
};

using FailedWaitTest = KernelFaultCaseTest<FailedWaitCase>;

// A wait that returns anything but success, timeout or an APC ends the call
// with STATUS_UNSUCCESSFUL, and the call is withdrawn from its queue.
TEST_P(FailedWaitTest, EndsTheCallUnsuccessfulAndWithdrawsIt)
{
    const FailedWaitCase& c = GetParam();
    constexpr uintptr_t key = 0xC300;
    std::atomic<NTSTATUS> status{-1};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* thread = StartThread([&] {
        ForceWaitResults(1, c.Result);
        status = Call(c.Caller, key, Patient);
        nextPoll = Call(c.Caller, SpareKey, Poll);
    });
    ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
    EXPECT_EQ(status.load(), StatusUnsuccessful);
    EXPECT_EQ(Call(Opposite(c.Caller), key, Poll), StatusTimeout) << "the failed call was left queued";
    EXPECT_EQ(nextPoll.load(), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, FailedWaitTest,
                         testing::Values(FailedWaitCase{"WaitFailed", Side::Wait, WaitFailed},
                                         FailedWaitCase{"WaitFailedRelease", Side::Release, WaitFailed},
                                         FailedWaitCase{"Abandoned", Side::Wait, WaitAbandoned},
                                         FailedWaitCase{"SecondObject", Side::Release, WaitObject0 + 1},
                                         FailedWaitCase{"NextToTimeout", Side::Wait, WaitTimeout + 1}),
                         CaseName{});

struct FailedAttachCase {
    const char* Name;
    void (*Fail)(uint32_t count);  // the fault that makes the process attach refuse
};

using FailedAttachTest = KernelFaultCaseTest<FailedAttachCase>;

// A process attach that cannot have its thread slot, or its lock, refuses the
// load and leaves nothing behind: a slot it took is freed, and the process
// detach that follows finds no slot and deletes no lock, least of all one
// that was never made. With the kernel well again, the next load works.
TEST_P(FailedAttachTest, TheLoadIsRefusedAndLeavesNothingBehind)
{
    GetParam().Fail(1);
    const LoadRecord refused = LoadFreshModule();
    EXPECT_FALSE(refused.Loaded);
    EXPECT_EQ(refused.SlotsKept, 0) << "the refused load kept a thread slot (or freed one it did not take)";
    EXPECT_EQ(refused.LocksKept, 0) << "the refused load kept a lock, or deleted one that was never made";

    const LoadRecord next = LoadFreshModule();
    EXPECT_TRUE(next.Loaded);
    EXPECT_EQ(next.SlotsKept, 0);
    EXPECT_EQ(next.LocksKept, 0);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, FailedAttachTest,
                         testing::Values(FailedAttachCase{"SlotAllocationFails", FailSlotAllocations},
                                         FailedAttachCase{"LockCreationFails", FailLockCreations}),
                         CaseName{});

using LatePartnerTest = KernelFaultCaseTest<LatePartnerCase>;

// The caller's wait ends without the signal, and before the caller retakes
// the lock a partner takes its block (here: the hook runs the partner's
// whole call before the wait returns). The pairing stands, and the partner's
// signal is consumed by the call it was meant for.
TEST_P(LatePartnerTest, APartnerTakingTheBlockAfterTheWaitEndedMakesItASuccess)
{
    const LatePartnerCase& c = GetParam();
    constexpr uintptr_t key = 0xC400;
    std::atomic<NTSTATUS> status{-1};
    std::atomic<NTSTATUS> partner{-1};
    std::atomic<bool> partnerRan{false};
    std::atomic<uint32_t> waitResult{0};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* thread = StartThread([&] {
        {
            const OnWaitReturn hook([&](uint32_t result) {
                if (result == WaitObject0 || partnerRan.exchange(true)) {
                    return;
                }
                waitResult = result;
                TestThread* taker = StartThread([&] { partner = Call(Opposite(c.Caller), key, Poll); });
                JoinThread(taker);
            });
            status = CallEndedAs(c, key);
        }
        nextPoll = Call(c.Caller, SpareKey, Poll);
    });
    if (c.End == WaitEnd::Apc) {
        SleepMilliseconds(SettleMilliseconds);
        QueueApc(thread, [] {});
    }
    ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
    ASSERT_TRUE(partnerRan.load()) << "the wait was not ended as planned";
    EXPECT_EQ(waitResult.load(), c.WaitResult);
    EXPECT_EQ(partner.load(), StatusSuccess) << "the partner did not find the block";
    EXPECT_EQ(status.load(), StatusSuccess) << "the pairing was lost";
    EXPECT_EQ(nextPoll.load(), StatusTimeout) << "the partner's signal was left for the thread's next call";
    EXPECT_EQ(Call(Opposite(c.Caller), key, Poll), StatusTimeout) << "the block was left queued";
}

INSTANTIATE_TEST_SUITE_P(KernelFault, LatePartnerTest, testing::ValuesIn(LatePartnerCases), CaseName{});

}  // namespace
