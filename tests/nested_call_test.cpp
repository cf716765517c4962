// A wait or release made by a user APC that runs inside an alertable wait of
// the same thread: it is a rendezvous of its own, and the interrupted call
// keeps its block, its partner and its wake-up.
#include <gtest/gtest.h>

#include <atomic>

#include "keyed_calls.h"

using namespace test_support;

namespace {

constexpr uintptr_t kOuterKey = 0x8000;
constexpr uintptr_t kNestedKey = 0x8004;
constexpr uintptr_t kSpareKey = 0x8008;

// A thread in an alertable wait on kOuterKey, into which the test queues an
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
            Outer = Call(outerSide, kOuterKey, kPatient, true);
            SparePoll = Call(Side::Wait, kSpareKey, kPoll);
        });
        SleepMilliseconds(kSettleMilliseconds);
    }

    void Interrupt(Side nestedSide, uintptr_t key, Timeout timeout)
    {
        QueueApc(Thread, [this, nestedSide, key, timeout] {
            NestedStarted = true;
            Nested = Call(nestedSide, key, timeout);
            NestedReturned = true;
        });
        while (!NestedStarted.load()) {
            SleepMilliseconds(1);
        }
    }

    bool Join() { return JoinThreadWithin(Thread, 30000); }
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
    scenario.Interrupt(Side::Wait, kNestedKey, kPatient);
    SleepMilliseconds(kSettleMilliseconds);

    EXPECT_EQ(Call(Opposite(outer), kOuterKey, kPoll), kSuccess) << "the interrupted call stays queued";
    SleepMilliseconds(kStaysBlockedMilliseconds);
    EXPECT_FALSE(scenario.NestedReturned.load()) << "the outer partner's signal woke the nested call";
    EXPECT_EQ(scenario.Outer.load(), -1);

    EXPECT_EQ(Release(kNestedKey, kPoll), kSuccess);
    ASSERT_TRUE(scenario.Join());
    EXPECT_EQ(scenario.Nested.load(), kSuccess);
    EXPECT_EQ(scenario.Outer.load(), kSuccess) << "the pairing of the interrupted call was lost";
    EXPECT_EQ(scenario.SparePoll.load(), kTimeout) << "the thread's wake event was left signalled";
    // Both queues are empty again.
    EXPECT_EQ(Call(Opposite(outer), kOuterKey, kPoll), kTimeout);
    EXPECT_EQ(Release(kNestedKey, kPoll), kTimeout);
}

// The nested call pairs and returns before anyone takes the interrupted call,
// which then ends with the APC as any interrupted call does, and is withdrawn.
TEST_P(NestedCallTest, ANestedCallThatPairsLeavesTheInterruptedOneToEndByTheApc)
{
    const Side outer = GetParam();
    NestedScenario scenario;
    BackgroundCall nestedPartner(Side::Release, kNestedKey, kPatient);
    SleepMilliseconds(kSettleMilliseconds);
    scenario.Start(outer);
    scenario.Interrupt(Side::Wait, kNestedKey, kPatient);

    ASSERT_TRUE(scenario.Join());
    EXPECT_EQ(nestedPartner.Finish(), kSuccess);
    EXPECT_EQ(scenario.Nested.load(), kSuccess);
    EXPECT_EQ(scenario.Outer.load(), kUserApc);
    EXPECT_EQ(scenario.SparePoll.load(), kTimeout);
    EXPECT_EQ(Call(Opposite(outer), kOuterKey, kPoll), kTimeout);
}

// A nested call that times out leaves the interrupted call untouched.
TEST_P(NestedCallTest, ANestedCallThatTimesOutLeavesTheInterruptedOneQueued)
{
    const Side outer = GetParam();
    NestedScenario scenario;
    scenario.Start(outer);
    scenario.Interrupt(outer, kNestedKey, Milliseconds(50));
    ASSERT_TRUE(scenario.Join());
    EXPECT_EQ(scenario.Nested.load(), kTimeout);
    EXPECT_EQ(scenario.Outer.load(), kUserApc);
    EXPECT_EQ(scenario.SparePoll.load(), kTimeout);
    EXPECT_EQ(Call(Opposite(outer), kNestedKey, kPoll), kTimeout);
}

// The nested call may be the interrupted call's own partner: one pairing, and
// both report it.
TEST_P(NestedCallTest, ANestedCallCanTakeTheCallItInterrupted)
{
    const Side outer = GetParam();
    NestedScenario scenario;
    scenario.Start(outer);
    scenario.Interrupt(Opposite(outer), kOuterKey, kPoll);
    ASSERT_TRUE(scenario.Join());
    EXPECT_EQ(scenario.Nested.load(), kSuccess);
    EXPECT_EQ(scenario.Outer.load(), kSuccess);
    EXPECT_EQ(scenario.SparePoll.load(), kTimeout);
    EXPECT_EQ(Call(Opposite(outer), kOuterKey, kPoll), kTimeout);
}

INSTANTIATE_TEST_SUITE_P(NestedCall, NestedCallTest, testing::Values(Side::Wait, Side::Release),
                         [](const testing::TestParamInfo<Side>& row) { return SideName(row.param); });

}  // namespace
