// SPDX-License-Identifier: MIT
// User APCs and the alertable flag.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "case_names.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

// The exports as a caller that passes the alertable flag in a full 32-bit
// argument sees them; every argument occupies 32 bits on the stack.
using WideFlagCall = NTSTATUS(NTAPI*)(HANDLE, PVOID, ULONG, PLARGE_INTEGER);

struct AlertCase {
    const char* Name;
    Side Caller;
    ULONG Alertable;  // the whole 32-bit argument
    bool EndedByApc;  // only the low byte counts
};

class AlertTest : public testing::TestWithParam<AlertCase> {};

TEST_P(AlertTest, AnApcEndsOnlyAnAlertableCallAndTheCallIsThenGone)
{
    const AlertCase& c = GetParam();
    constexpr uintptr_t key = 0x7000;
    const WideFlagCall call = reinterpret_cast<WideFlagCall>(c.Caller == Side::Wait
                                                                 ? reinterpret_cast<void*>(&NtWaitForKeyedEvent)
                                                                 : reinterpret_cast<void*>(&NtReleaseKeyedEvent));

    std::atomic<NTSTATUS> status{-1};
    std::atomic<bool> apcRan{false};
    TestThread* thread = StartThread([&] {
        int64_t patient = Patient.Units;
        status = call(nullptr, KeyOf(key), c.Alertable, reinterpret_cast<PLARGE_INTEGER>(&patient));
    });
    SleepMilliseconds(SettleMilliseconds);
    QueueApc(thread, [&] { apcRan = true; });

    if (c.EndedByApc) {
        ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
        EXPECT_TRUE(apcRan.load());
        EXPECT_EQ(status.load(), StatusUserApc);
        // The call withdrew itself: a partner now finds nobody.
        EXPECT_EQ(Call(Opposite(c.Caller), key, Poll), StatusTimeout);
    } else {
        SleepMilliseconds(StaysBlockedMilliseconds);
        EXPECT_EQ(status.load(), -1) << "a non-alertable call must not be ended by an APC";
        EXPECT_FALSE(apcRan.load());
        EXPECT_EQ(Call(Opposite(c.Caller), key, Poll), StatusSuccess);
        ASSERT_TRUE(JoinThreadWithin(thread, JoinMilliseconds));
        EXPECT_EQ(status.load(), StatusSuccess);
    }
}

INSTANTIATE_TEST_SUITE_P(Alert, AlertTest,
                         testing::Values(AlertCase{"AlertableWait", Side::Wait, 1, true},
                                         AlertCase{"AlertableRelease", Side::Release, 1, true},
                                         AlertCase{"AnyNonzeroLowByte", Side::Wait, 0x80, true},
                                         AlertCase{"LowByteSetHighBytesToo", Side::Release, 0xFFFFFF01, true},
                                         AlertCase{"NotAlertableWait", Side::Wait, 0, false},
                                         AlertCase{"NotAlertableRelease", Side::Release, 0, false},
                                         AlertCase{"OnlyHighBytesSet", Side::Wait, 0x100, false},
                                         AlertCase{"OnlyHighBytesSetRelease", Side::Release, 0xFFFFFF00, false}),
                         CaseName{});

// Starts a thread that, once told to, makes an alertable wait with no limit
// while an APC is already queued to it.
static NTSTATUS AlertableWaitWithApcPending(uintptr_t key)
{
    std::atomic<NTSTATUS> status{-1};
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    TestThread* thread = StartThread([&] {
        started = true;
        WaitUntilSet(go);  // not alertable: the APC stays queued
        status = Wait(key, NoLimit, true);
    });
    // An APC queued before the thread runs would run as it starts instead.
    WaitUntilSet(started);
    QueueApc(thread, [] {});
    go = true;
    if (!JoinThreadWithin(thread, JoinMilliseconds)) {
        ADD_FAILURE() << "the alertable wait was not ended";
        std::abort();
    }
    return status.load();
}

// An APC already queued when an alertable call starts ends it at once, even
// with no limit; with a partner already blocked, the call pairs instead.
TEST(Alert, APendingApcEndsAnAlertableCallOnlyIfItFindsNoPartner)
{
    constexpr uintptr_t key = 0x7100;
    EXPECT_EQ(AlertableWaitWithApcPending(key), StatusUserApc);

    BackgroundCall releaser(Side::Release, key, Patient);
    SleepMilliseconds(SettleMilliseconds);
    EXPECT_EQ(AlertableWaitWithApcPending(key), StatusSuccess);
    EXPECT_EQ(releaser.Finish(), StatusSuccess);
}

}  // namespace
