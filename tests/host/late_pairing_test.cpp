// A partner that takes a blocked call after the call's wait has ended (by
// timeout, by an APC or by a failed wait) and before the call has taken the
// queue lock again. The pairing stands, and the wake-up the partner gave is
// consumed by the call it was meant for.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel_control.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

enum class WaitEnd { Timeout, Apc, Failure };

struct LateCase {
    const char* Name;
    Side Caller;
    WaitEnd End;
    uint32_t WaitResult;  // what the caller's kernel wait returns
};

constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitIoCompletion = 0xC0;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// What the caller's thread, its hook and the partner's thread share.
struct LatePairing {
    Side Caller = Side::Wait;
    uintptr_t Key = 0;
    std::atomic<bool> HookRan{false};
    std::atomic<uint32_t> WaitResult{0};
    TestThread* Partner = nullptr;
    std::atomic<NTSTATUS> PartnerStatus{-1};
    std::atomic<bool> PartnerLeftLock{false};
    std::atomic<bool> CallerReturned{false};
    std::atomic<bool> CallerReturnedWhilePartnerHeld{false};
};

// On the partner's thread, once it has left the queue lock: held there until
// the caller's call has returned. Whatever the partner owes the caller must be
// done by then.
void HoldPartnerUntilCallerReturns(void* context)
{
    auto* scene = static_cast<LatePairing*>(context);
    if (scene->PartnerLeftLock.exchange(true)) {
        return;
    }
    const uint64_t start = NowMilliseconds();
    while (!scene->CallerReturned.load() && NowMilliseconds() - start < 5000) {
        SleepMilliseconds(1);
    }
    scene->CallerReturnedWhilePartnerHeld = scene->CallerReturned.load();
}

// On the caller's thread, as its first wait ends: a partner on another thread
// takes the still queued block, and the caller goes on once the partner has
// left the lock.
void PartnerTakesTheBlockNow(uint32_t result, void* context)
{
    auto* scene = static_cast<LatePairing*>(context);
    if (scene->HookRan.exchange(true)) {
        return;
    }
    scene->WaitResult = result;
    scene->Partner = StartThread([scene] {
        kernel_control::SetLeaveLockHook(HoldPartnerUntilCallerReturns, scene);
        scene->PartnerStatus = Call(Opposite(scene->Caller), scene->Key, kPoll);
        kernel_control::SetLeaveLockHook(nullptr, nullptr);
    });
    const uint64_t start = NowMilliseconds();
    while (!scene->PartnerLeftLock.load() && NowMilliseconds() - start < 20000) {
        SleepMilliseconds(1);
    }
}

class LatePairingTest : public testing::TestWithParam<LateCase> {};

TEST_P(LatePairingTest, ThePairingStandsAndNoWakeUpIsLeftBehind)
{
    const LateCase& c = GetParam();
    LatePairing scene;
    scene.Caller = c.Caller;
    scene.Key = 0xA400;

    std::atomic<NTSTATUS> status{-1};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* caller = StartThread([&] {
        kernel_control::SetWaitReturnHook(PartnerTakesTheBlockNow, &scene);
        if (c.End == WaitEnd::Failure) {
            kernel_control::ForceWaitResults(1, kWaitFailed);
        }
        const Timeout timeout = c.End == WaitEnd::Timeout ? Milliseconds(20) : kPatient;
        status = Call(c.Caller, scene.Key, timeout, c.End == WaitEnd::Apc);
        scene.CallerReturned = true;
        nextPoll = Call(c.Caller, scene.Key, kPoll);
        kernel_control::SetWaitReturnHook(nullptr, nullptr);
    });
    if (c.End == WaitEnd::Apc) {
        SleepMilliseconds(kSettleMilliseconds);
        QueueApc(caller, [] {});
    }
    ASSERT_TRUE(JoinThreadWithin(caller, 30000));
    ASSERT_NE(scene.Partner, nullptr) << "the caller's wait never ended";
    ASSERT_TRUE(JoinThreadWithin(scene.Partner, 30000));

    EXPECT_EQ(scene.WaitResult.load(), c.WaitResult);
    EXPECT_EQ(scene.PartnerStatus.load(), kSuccess) << "the partner did not find the block";
    EXPECT_EQ(status.load(), kSuccess) << "the pairing was lost";
    EXPECT_TRUE(scene.CallerReturnedWhilePartnerHeld.load())
        << "the caller could not return before the partner went on from leaving the lock";
    EXPECT_EQ(nextPoll.load(), kTimeout) << "the partner's wake-up was left for the caller's next call";
    EXPECT_EQ(Call(Opposite(c.Caller), scene.Key, kPoll), kTimeout) << "a block was left queued";
}

INSTANTIATE_TEST_SUITE_P(
    LatePairing, LatePairingTest,
    testing::Values(LateCase{"WaitEndedByTimeout", Side::Wait, WaitEnd::Timeout, kWaitTimeout},
                    LateCase{"ReleaseEndedByTimeout", Side::Release, WaitEnd::Timeout, kWaitTimeout},
                    LateCase{"WaitEndedByApc", Side::Wait, WaitEnd::Apc, kWaitIoCompletion},
                    LateCase{"ReleaseEndedByApc", Side::Release, WaitEnd::Apc, kWaitIoCompletion},
                    LateCase{"WaitEndedByFailure", Side::Wait, WaitEnd::Failure, kWaitFailed},
                    LateCase{"ReleaseEndedByFailure", Side::Release, WaitEnd::Failure, kWaitFailed}),
    [](const testing::TestParamInfo<LateCase>& row) { return row.param.Name; });

}  // namespace
