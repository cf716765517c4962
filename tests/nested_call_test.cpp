// SPDX-License-Identifier: MIT
// A wait or release made by a user APC that runs inside an alertable wait of
// the same thread: it is a rendezvous of its own, and the interrupted call
// keeps its block, its partner and its wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <tuple>

#include "case_names.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

constexpr uintptr_t OuterKey = 0x8000;
constexpr uintptr_t NestedKey = 0x8004;
constexpr uintptr_t SpareKey = 0x8008;

// A thread in an alertable wait on OuterKey, into which the test queues an
// APC that makes a nested call. Afterwards the thread polls a spare key, which
// shows whether its wake event was left signalled.
struct NestedScenario {
    std::atomic<NTSTATUS> Outer{-1};
    std::atomic<NTSTATUS> Nested{-1};
    std::atomic<bool> NestedStarted{false};
    std::atomic<bool> NestedReturned{false};
    std::atomic<NTSTATUS> SparePoll{-1};
    TestThread* Thread = nullptr;

    void Start(Side outerSide)
    {
        Thread = StartThread([this, outerSide] {
            Outer = Call(outerSide, OuterKey, Patient, true);
            SparePoll = Call(Side::Wait, SpareKey, Poll);
        });
        SleepMilliseconds(SettleMilliseconds);
    }

    void Interrupt(Side nestedSide, uintptr_t key, Timeout timeout)
    {
        QueueApc(Thread, [this, nestedSide, key, timeout] {
            NestedStarted = true;
            Nested = Call(nestedSide, key, timeout);
            NestedReturned = true;
        });
        WaitUntilSet(NestedStarted);
    }

    bool Join() { return JoinThreadWithin(Thread, JoinMilliseconds); }
};

class NestedCallTest : public testing::TestWithParam<Side> {};

// The interrupted call is taken by its partner while the nested call is still
// blocked on another key: the nested call stays blocked until its own partner
// comes, and the interrupted call then reports its pairing.
TEST_P(NestedCallTest, ThePartnerOfTheInterruptedCallDoesNotWakeTheNestedOne)
{
    const Side outer = GetParam();
    NestedScenario scenario;
    scenario.Start(outer);
    scenario.Interrupt(Side::Wait, NestedKey, Patient);
    SleepMilliseconds(SettleMilliseconds);

    EXPECT_EQ(Call(Opposite(outer), OuterKey, Poll), StatusSuccess) << "the interrupted call stays queued";
    SleepMilliseconds(StaysBlockedMilliseconds);
    EXPECT_FALSE(scenario.NestedReturned.load()) << "the outer partner's signal woke the nested call";
    EXPECT_EQ(scenario.Outer.load(), -1);

    EXPECT_EQ(Release(NestedKey, Poll), StatusSuccess);
    ASSERT_TRUE(scenario.Join());
    EXPECT_EQ(scenario.Nested.load(), StatusSuccess);
    EXPECT_EQ(scenario.Outer.load(), StatusSuccess) << "the pairing of the interrupted call was lost";
    EXPECT_EQ(scenario.SparePoll.load(), StatusTimeout) << "the thread's wake event was left signalled";
    // Both queues are empty again.
    EXPECT_EQ(Call(Opposite(outer), OuterKey, Poll), StatusTimeout);
    EXPECT_EQ(Release(NestedKey, Poll), StatusTimeout);
}

// A nested call that ends before anyone takes the interrupted call, and how
// the interrupted call then ends.
struct EndedNestedCase {
    const char* Name;
    Side (*NestedSide)(Side outer);  // given the interrupted call's side
    uintptr_t NestedKey;
    Timeout NestedLimit;
    bool PartnerFirst;    // a release on NestedKey blocks before the thread starts
    NTSTATUS Nested;      // what the nested call returns
    NTSTATUS Outer;       // what the interrupted call returns
    uintptr_t LeftEmpty;  // no call of the interrupted call's side is left on this key
};

Side WaitSide(Side)
{
    return Side::Wait;
}
Side SameSide(Side outer)
{
    return outer;
}

const EndedNestedCase EndedNestedCases[] = {
    // The nested call pairs and returns; the interrupted call then ends with
    // the APC, as any interrupted call does, and is withdrawn.
    {"NestedPairs", WaitSide, NestedKey, Patient, true, StatusSuccess, StatusUserApc, OuterKey},
    // A nested call that times out leaves the interrupted call untouched.
    {"NestedTimesOut", SameSide, NestedKey, Milliseconds(50), false, StatusTimeout, StatusUserApc, NestedKey},
    // The nested call may be the interrupted call's own partner: one pairing,
    // and both report it.
    {"NestedTakesTheInterruptedCall", Opposite, OuterKey, Poll, false, StatusSuccess, StatusSuccess, OuterKey},
};

class EndedNestedCallTest : public testing::TestWithParam<std::tuple<EndedNestedCase, Side>> {};

TEST_P(EndedNestedCallTest, TheInterruptedCallEndsAsTheNestedOneLeftIt)
{
    const EndedNestedCase& c = std::get<0>(GetParam());
    const Side outer = std::get<1>(GetParam());
    NestedScenario scenario;
    std::optional<BackgroundCall> nestedPartner;
    if (c.PartnerFirst) {
        nestedPartner.emplace(Side::Release, NestedKey, Patient);
        SleepMilliseconds(SettleMilliseconds);
    }
    scenario.Start(outer);
    scenario.Interrupt(c.NestedSide(outer), c.NestedKey, c.NestedLimit);

    ASSERT_TRUE(scenario.Join());
    if (nestedPartner) {
        EXPECT_EQ(nestedPartner->Finish(), StatusSuccess);
    }
    EXPECT_EQ(scenario.Nested.load(), c.Nested);
    EXPECT_EQ(scenario.Outer.load(), c.Outer);
    EXPECT_EQ(scenario.SparePoll.load(), StatusTimeout);
    EXPECT_EQ(Call(Opposite(outer), c.LeftEmpty, Poll), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(NestedCall, EndedNestedCallTest,
                         testing::Combine(testing::ValuesIn(EndedNestedCases),
                                          testing::Values(Side::Wait, Side::Release)),
                         CaseName{});

// An APC that makes two calls one after the other, each blocking until its
// own partner comes. The second is as nested as the first: it neither takes
// the interrupted call's wake-up (it stays blocked when the interrupted call
// is taken) nor gives it one (if it pairs first, the interrupted call ends
// with the APC, unpaired).
struct TwoCallsOrder {
    const char* Name;
    bool OuterPartnerFirst;  // the interrupted call is taken while the second call blocks
};

class TwoNestedCallsTest : public testing::TestWithParam<std::tuple<Side, TwoCallsOrder>> {};

TEST_P(TwoNestedCallsTest, AnApcsSecondCallIsStillNested)
{
    constexpr uintptr_t SecondKey = 0x800C;
    const Side outer = std::get<0>(GetParam());
    const bool outerPartnerFirst = std::get<1>(GetParam()).OuterPartnerFirst;
    NestedScenario scenario;
    std::atomic<NTSTATUS> first{-1};
    std::atomic<NTSTATUS> second{-1};
    std::atomic<bool> apcStarted{false};
    std::atomic<bool> firstReturned{false};
    scenario.Start(outer);
    QueueApc(scenario.Thread, [&] {
        apcStarted = true;
        first = Wait(NestedKey, Patient);
        firstReturned = true;
        second = Release(SecondKey, Patient);
    });
    WaitUntilSet(apcStarted);
    SleepMilliseconds(SettleMilliseconds);
    EXPECT_EQ(Release(NestedKey, Poll), StatusSuccess) << "the first nested call was not queued";
    ASSERT_TRUE(SetWithin(firstReturned, 30000));
    EXPECT_EQ(first.load(), StatusSuccess);
    SleepMilliseconds(SettleMilliseconds);

    if (outerPartnerFirst) {
        EXPECT_EQ(Call(Opposite(outer), OuterKey, Poll), StatusSuccess) << "the interrupted call stays queued";
        SleepMilliseconds(StaysBlockedMilliseconds);
        EXPECT_EQ(second.load(), -1) << "the second nested call took the interrupted call's wake-up";
        EXPECT_EQ(Wait(SecondKey, Poll), StatusSuccess) << "the second nested call was not queued";
        ASSERT_TRUE(scenario.Join());
        EXPECT_EQ(scenario.Outer.load(), StatusSuccess) << "the pairing of the interrupted call was lost";
    } else {
        EXPECT_EQ(Wait(SecondKey, Poll), StatusSuccess) << "the second nested call was not queued";
        ASSERT_TRUE(scenario.Join());
        EXPECT_EQ(scenario.Outer.load(), StatusUserApc) << "the second nested call gave the interrupted call a wake-up";
        EXPECT_EQ(Call(Opposite(outer), OuterKey, Poll), StatusTimeout) << "the interrupted call was not withdrawn";
    }
    EXPECT_EQ(second.load(), StatusSuccess);
    EXPECT_EQ(scenario.SparePoll.load(), StatusTimeout) << "the thread's wake event was left signalled";
    EXPECT_EQ(Release(NestedKey, Poll), StatusTimeout);
    EXPECT_EQ(Wait(SecondKey, Poll), StatusTimeout);
}

// A nested call that is alertable in turn, interrupted by a second APC whose
// own call blocks until its partner comes. Each of the three calls keeps its
// own partner and wake-up; once the nested call has ended with the APC, a
// later call of the first APC is still nested in the interrupted one.
TEST_P(NestedCallTest, AnAlertableNestedCallCanBeInterruptedInTurn)
{
    constexpr uintptr_t InnerKey = 0x8010;
    constexpr uintptr_t LaterKey = 0x8014;
    const Side outerSide = GetParam();
    NestedScenario scenario;
    std::atomic<NTSTATUS> nested{-1};
    std::atomic<NTSTATUS> inner{-1};
    std::atomic<NTSTATUS> later{-1};
    std::atomic<bool> nestedStarted{false};
    std::atomic<bool> innerStarted{false};
    std::atomic<bool> nestedReturned{false};
    scenario.Start(outerSide);
    QueueApc(scenario.Thread, [&] {
        nestedStarted = true;
        nested = Wait(NestedKey, Patient, true);
        nestedReturned = true;
        later = Wait(LaterKey, Patient);
    });
    WaitUntilSet(nestedStarted);
    SleepMilliseconds(SettleMilliseconds);
    QueueApc(scenario.Thread, [&] {
        innerStarted = true;
        inner = Release(InnerKey, Patient);
    });
    WaitUntilSet(innerStarted);
    SleepMilliseconds(SettleMilliseconds);

    EXPECT_EQ(Call(Opposite(outerSide), OuterKey, Poll), StatusSuccess) << "the interrupted call stays queued";
    SleepMilliseconds(StaysBlockedMilliseconds);
    EXPECT_EQ(inner.load(), -1) << "the interrupted call's partner woke the innermost call";
    EXPECT_FALSE(nestedReturned.load()) << "the interrupted call's partner woke the nested call";

    EXPECT_EQ(Wait(InnerKey, Poll), StatusSuccess) << "the innermost call was not queued";
    ASSERT_TRUE(SetWithin(nestedReturned, 30000));
    EXPECT_EQ(inner.load(), StatusSuccess);
    EXPECT_EQ(nested.load(), StatusUserApc) << "the nested call's own wait was not ended by the APC";
    EXPECT_EQ(Release(NestedKey, Poll), StatusTimeout) << "the nested call was not withdrawn";

    SleepMilliseconds(StaysBlockedMilliseconds);
    EXPECT_EQ(later.load(), -1) << "a later call of the APC took the interrupted call's wake-up";
    EXPECT_EQ(Release(LaterKey, Poll), StatusSuccess) << "the later call was not queued";
    ASSERT_TRUE(scenario.Join());
    EXPECT_EQ(later.load(), StatusSuccess);
    EXPECT_EQ(scenario.Outer.load(), StatusSuccess) << "the pairing of the interrupted call was lost";
    EXPECT_EQ(scenario.SparePoll.load(), StatusTimeout) << "the thread's wake event was left signalled";
    EXPECT_EQ(Call(Opposite(outerSide), OuterKey, Poll), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(NestedCall, NestedCallTest, testing::Values(Side::Wait, Side::Release), CaseName{});

INSTANTIATE_TEST_SUITE_P(NestedCall, TwoNestedCallsTest,
                         testing::Combine(testing::Values(Side::Wait, Side::Release),
                                          testing::Values(TwoCallsOrder{"InterruptedTakenFirst", true},
                                                          TwoCallsOrder{"SecondPairsFirst", false})),
                         CaseName{});

}  // namespace
