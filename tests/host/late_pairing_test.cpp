// SPDX-License-Identifier: MIT
// A partner that takes a blocked call after the call's wait has ended (by
// timeout, by an APC or by a failed wait) and before the call has taken the
// queue lock again. The pairing stands, and the wake-up the partner gave is
// consumed by the call it was meant for.
//
// The shared kernel fault tests run the partner's whole call inside the
// caller's hook; here the partner runs beside the caller and is held once it
// has left the lock, so that the thread sanitizer sees whether what the
// caller reads of it is ordered by the module's lock. Host only.
#include <gtest/gtest.h>

#include <atomic>

#include "case_names.h"
#include "kernel_control.h"
#include "keyed_calls.h"
#include "late_partner_cases.h"

using namespace test_support;

namespace {

// What the caller's thread, its hook and the partner's thread share. The
// handshake between the two threads uses relaxed atomics and no kernel
// service on purpose: it must not order their memory for the thread
// sanitizer, so that what the caller reads of the partner's writes is ordered
// by the module's own lock or reported.
struct LatePairing {
    Side Caller = Side::Wait;
    uintptr_t Key = 0;
    std::atomic<bool> HookRan{false};
    std::atomic<uint32_t> WaitResult{0};
    std::atomic<bool> PartnerGo{false};
    std::atomic<NTSTATUS> PartnerStatus{-1};
    std::atomic<bool> PartnerLeftLock{false};
    std::atomic<bool> CallerReturned{false};
    std::atomic<bool> CallerReturnedWhilePartnerHeld{false};
};

// Spins (sleeping) until flag is set or the bound has passed.
void AwaitFlag(const std::atomic<bool>& flag, uint64_t boundMilliseconds)
{
    const uint64_t start = NowMilliseconds();
    while (!flag.load(std::memory_order_relaxed) && NowMilliseconds() - start < boundMilliseconds) {
        SleepMilliseconds(1);
    }
}

// On the partner's thread, once it has left the queue lock: held there until
// the caller's call has returned. Whatever the partner owes the caller must be
// done by then.
void HoldPartnerUntilCallerReturns(void* context)
{
    auto* scene = static_cast<LatePairing*>(context);
    if (scene->PartnerLeftLock.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    AwaitFlag(scene->CallerReturned, 5000);
    scene->CallerReturnedWhilePartnerHeld = scene->CallerReturned.load(std::memory_order_relaxed);
}

// On the caller's thread, as its first wait ends: the partner takes the still
// queued block now, and the caller goes on once the partner has left the lock.
void PartnerTakesTheBlockNow(uint32_t result, void* context)
{
    auto* scene = static_cast<LatePairing*>(context);
    if (scene->HookRan.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    scene->WaitResult.store(result, std::memory_order_relaxed);
    scene->PartnerGo.store(true, std::memory_order_relaxed);
    AwaitFlag(scene->PartnerLeftLock, 20000);
}

class LatePairingTest : public testing::TestWithParam<LatePartnerCase> {};

TEST_P(LatePairingTest, ThePairingStandsAndNoWakeUpIsLeftBehind)
{
    const LatePartnerCase& c = GetParam();
    LatePairing scene;
    scene.Caller = c.Caller;
    scene.Key = 0xA400;

    // Ready before the caller blocks, so that the caller's hook has nothing
    // to do but let it go.
    TestThread* partner = StartThread([&scene] {
        AwaitFlag(scene.PartnerGo, 20000);
        kernel_control::SetLeaveLockHook(HoldPartnerUntilCallerReturns, &scene);
        scene.PartnerStatus = Call(Opposite(scene.Caller), scene.Key, Poll);
        kernel_control::SetLeaveLockHook(nullptr, nullptr);
    });

    std::atomic<NTSTATUS> status{-1};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* caller = StartThread([&] {
        kernel_control::SetWaitReturnHook(PartnerTakesTheBlockNow, &scene);
        status = CallEndedAs(c, scene.Key);
        scene.CallerReturned.store(true, std::memory_order_relaxed);
        nextPoll = Call(c.Caller, scene.Key, Poll);
        kernel_control::SetWaitReturnHook(nullptr, nullptr);
    });
    if (c.End == WaitEnd::Apc) {
        SleepMilliseconds(SettleMilliseconds);
        QueueApc(caller, [] {});
    }
    ASSERT_TRUE(JoinThreadWithin(caller, JoinMilliseconds));
    ASSERT_TRUE(JoinThreadWithin(partner, JoinMilliseconds));
    ASSERT_TRUE(scene.HookRan.load()) << "the caller's wait never ended";

    EXPECT_EQ(scene.WaitResult.load(), c.WaitResult);
    EXPECT_EQ(scene.PartnerStatus.load(), StatusSuccess) << "the partner did not find the block";
    EXPECT_EQ(status.load(), StatusSuccess) << "the pairing was lost";
    EXPECT_TRUE(scene.CallerReturnedWhilePartnerHeld.load())
        << "the caller could not return before the partner went on from leaving the lock";
    EXPECT_EQ(nextPoll.load(), StatusTimeout) << "the partner's wake-up was left for the caller's next call";
    EXPECT_EQ(Call(Opposite(c.Caller), scene.Key, Poll), StatusTimeout) << "a block was left queued";
}

INSTANTIATE_TEST_SUITE_P(LatePairing, LatePairingTest, testing::ValuesIn(LatePartnerCases), CaseName{});

}  // namespace
