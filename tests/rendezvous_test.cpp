// SPDX-License-Identifier: MIT
// Pairing: who meets whom, in which order, and what is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "case_names.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

struct PairingCase {
    const char* Name;
    Side First;      // arrives first and blocks
    Timeout Second;  // the partner's timeout: it must not need any of it
};

class PairingTest : public testing::TestWithParam<PairingCase> {};

TEST_P(PairingTest, TheSecondArrivalTakesTheFirstAndNeitherIsLeftSignalled)
{
    const PairingCase& c = GetParam();
    constexpr uintptr_t key = 0x1000;
    constexpr uintptr_t unusedKey = 0x1004;
    std::atomic<NTSTATUS> laterPoll{-1};
    BackgroundCall first(c.First, key, Patient, false, [&] { laterPoll = Call(c.First, unusedKey, Poll); });
    SleepMilliseconds(SettleMilliseconds);

    const uint64_t start = NowMilliseconds();
    EXPECT_EQ(Call(Opposite(c.First), key, c.Second), StatusSuccess);
    EXPECT_LT(NowMilliseconds() - start, 5000u) << "the second arrival must not wait";
    EXPECT_EQ(first.Finish(), StatusSuccess);

    // Each thread's wake-up was consumed by the call it belonged to.
    EXPECT_EQ(laterPoll.load(), StatusTimeout);
    EXPECT_EQ(Call(Opposite(c.First), unusedKey, Poll), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(Rendezvous, PairingTest,
                         testing::Values(PairingCase{"ReleaseMeetsBlockedWaitByPolling", Side::Wait, Poll},
                                         PairingCase{"WaitMeetsBlockedReleaseByPolling", Side::Release, Poll},
                                         PairingCase{"ReleaseWithoutLimit", Side::Wait, NoLimit},
                                         PairingCase{"WaitWithoutLimit", Side::Release, NoLimit},
                                         PairingCase{"ReleaseWithPastDeadline", Side::Wait, Units(1)},
                                         PairingCase{"WaitWithInterval", Side::Release, Milliseconds(1)}),
                         CaseName{});

class QueueOrderTest : public testing::TestWithParam<Side> {};

// Blocked calls on one key are taken oldest first, one per partner.
TEST_P(QueueOrderTest, PartnersTakeBlockedCallsOldestFirstOneEach)
{
    const Side blocked = GetParam();
    constexpr uintptr_t key = 0x2000;
    constexpr int Calls = 4;

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::unique_ptr<BackgroundCall>> calls;
    for (int i = 0; i < Calls; ++i) {
        calls.push_back(std::make_unique<BackgroundCall>(blocked, key, Patient, false, [&, i] {
            std::lock_guard<std::mutex> hold(mutex);
            order.push_back(i);
        }));
        SleepMilliseconds(SettleMilliseconds);
    }

    for (int taken = 1; taken <= Calls; ++taken) {
        ASSERT_EQ(Call(Opposite(blocked), key, Poll), StatusSuccess) << "partner " << taken;
        const uint64_t start = NowMilliseconds();
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (static_cast<int>(order.size()) >= taken) {
                    break;
                }
            }
            ASSERT_LT(NowMilliseconds() - start, 20000u) << "partner " << taken << " woke nobody";
            SleepMilliseconds(1);
        }
        // Exactly one blocked call per partner.
        SleepMilliseconds(50);
        std::lock_guard<std::mutex> hold(mutex);
        ASSERT_EQ(static_cast<int>(order.size()), taken);
    }

    for (auto& call : calls) {
        EXPECT_EQ(call->Finish(), StatusSuccess);
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    // Nothing is left queued: the next partner finds no one.
    EXPECT_EQ(Call(Opposite(blocked), key, Poll), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(Rendezvous, QueueOrderTest, testing::Values(Side::Wait, Side::Release), CaseName{});

struct KeyPair {
    const char* Name;
    uintptr_t Blocked;
    uintptr_t Other;
};

class KeyIsolationTest : public testing::TestWithParam<KeyPair> {};

// Keys are compared whole: no bit of a key is reserved or ignored.
TEST_P(KeyIsolationTest, ACallOnAnotherKeyNeitherTakesNorFreesTheBlockedOne)
{
    const KeyPair& keys = GetParam();
    BackgroundCall waiter(Side::Wait, keys.Blocked, Patient);
    SleepMilliseconds(SettleMilliseconds);

    EXPECT_EQ(Release(keys.Other, Poll), StatusTimeout);

    // A release on the other key queues itself apart, and a wait on that key
    // takes it without touching the first waiter.
    BackgroundCall releaser(Side::Release, keys.Other, Patient);
    SleepMilliseconds(SettleMilliseconds);
    EXPECT_EQ(Wait(keys.Other, Poll), StatusSuccess);
    EXPECT_EQ(releaser.Finish(), StatusSuccess);
    EXPECT_TRUE(waiter.StaysBlocked());

    EXPECT_EQ(Release(keys.Blocked, Poll), StatusSuccess);
    EXPECT_EQ(waiter.Finish(), StatusSuccess);
}

INSTANTIATE_TEST_SUITE_P(Rendezvous, KeyIsolationTest,
                         testing::Values(KeyPair{"NeighbouringKeys", 0x3000, 0x3004},
                                         KeyPair{"LowBitOnly", 0x3000, 0x3001},
                                         KeyPair{"HighBitOnly", 0x80000010, 0x00000010}, KeyPair{"ZeroAndOne", 0, 1},
                                         KeyPair{"AllBits", ~uintptr_t{0}, ~uintptr_t{0} - 1}),
                         CaseName{});

class NoTraceTest : public testing::TestWithParam<Side> {};

// A call that gave up is gone: the next partner on its key does not meet it.
TEST_P(NoTraceTest, ACallThatTimedOutLeavesNothingForALaterPartner)
{
    const Side side = GetParam();
    constexpr uintptr_t key = 0x4000;
    EXPECT_EQ(Call(side, key, Poll), StatusTimeout);
    EXPECT_EQ(Call(side, key, Milliseconds(20)), StatusTimeout);
    EXPECT_EQ(Call(Opposite(side), key, Poll), StatusTimeout);
    EXPECT_EQ(Call(Opposite(side), key, Milliseconds(20)), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(Rendezvous, NoTraceTest, testing::Values(Side::Wait, Side::Release), CaseName{});

// Two releases on one key with one waiter: the waiter pairs with exactly one
// of them; the other stays blocked until a second wait arrives.
TEST(Rendezvous, AWaitPairsWithExactlyOneOfTwoBlockedReleases)
{
    constexpr uintptr_t key = 0x5000;
    BackgroundCall first(Side::Release, key, Patient);
    SleepMilliseconds(SettleMilliseconds);
    BackgroundCall second(Side::Release, key, Patient);
    SleepMilliseconds(SettleMilliseconds);

    EXPECT_EQ(Wait(key, Poll), StatusSuccess);
    EXPECT_EQ(first.Finish(), StatusSuccess);
    EXPECT_TRUE(second.StaysBlocked());
    EXPECT_EQ(Wait(key, Poll), StatusSuccess);
    EXPECT_EQ(second.Finish(), StatusSuccess);
}

}  // namespace
