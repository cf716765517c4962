// Kernel services that fail on demand, seen through the module's exports and
// its loader notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kernel_control.h"
#include "kernel_services.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

struct MakeCase {
    const char* Name;
    bool Open;
};

class FailedEventTest : public testing::TestWithParam<MakeCase> {};

NTSTATUS MakeHandle(bool open, PHANDLE handle)
{
    return open ? NtOpenKeyedEvent(handle, 0, nullptr) : NtCreateKeyedEvent(handle, 0, nullptr, 0);
}

TEST_P(FailedEventTest, CreateAndOpenReportUnsuccessfulAndLeaveTheCallersVariableAsItWas)
{
    const bool open = GetParam().Open;
    const HANDLE untouched = reinterpret_cast<HANDLE>(0x5A5A5A50);
    HANDLE handle = untouched;
    const size_t openEvents = kernel_control::TakeCensus().OpenEvents;

    kernel_control::FailEventCreations(1);
    EXPECT_EQ(MakeHandle(open, &handle), kUnsuccessful);
    EXPECT_EQ(handle, untouched);
    EXPECT_EQ(kernel_control::TakeCensus().OpenEvents, openEvents);

    // Only that one creation failed.
    ASSERT_EQ(MakeHandle(open, &handle), kSuccess);
    EXPECT_NE(handle, untouched);
    CloseEvent(handle);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, FailedEventTest,
                         testing::Values(MakeCase{"Create", false}, MakeCase{"Open", true}),
                         [](const testing::TestParamInfo<MakeCase>& row) { return row.param.Name; });

class FailedWakeEventTest : public testing::TestWithParam<Side> {};

// A thread whose first wake event cannot be made gets STATUS_NO_MEMORY at
// once, with no limit and a partner blocked on its key alike; the partner
// stays blocked, and the thread's next call makes the event and pairs.
TEST_P(FailedWakeEventTest, TheFirstCallFailsWithoutTouchingThePartnerAndTheNextOneWorks)
{
    const Side side = GetParam();
    constexpr uintptr_t key = 0xA100;
    BackgroundCall partner(Opposite(side), key, kPatient);
    SleepMilliseconds(kSettleMilliseconds);
    const size_t openEvents = kernel_control::TakeCensus().OpenEvents;

    std::atomic<NTSTATUS> failed{-1};
    std::atomic<NTSTATUS> retried{-1};
    std::atomic<bool> retry{false};
    TestThread* thread = StartThread([&] {
        kernel_control::FailEventCreations(1);
        failed = Call(side, key, kNoLimit);
        while (!retry.load()) {
            SleepMilliseconds(1);
        }
        retried = Call(side, key, kPoll);
    });
    const uint64_t start = NowMilliseconds();
    while (failed.load() == -1 && NowMilliseconds() - start < 20000) {
        SleepMilliseconds(1);
    }
    EXPECT_EQ(failed.load(), kNoMemory);
    EXPECT_EQ(kernel_control::TakeCensus().OpenEvents, openEvents) << "the failed call made an event";
    EXPECT_TRUE(partner.StaysBlocked()) << "the failed call took its partner";

    retry = true;
    ASSERT_TRUE(JoinThreadWithin(thread, 20000));
    EXPECT_EQ(retried.load(), kSuccess);
    EXPECT_EQ(partner.Finish(), kSuccess);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, FailedWakeEventTest, testing::Values(Side::Wait, Side::Release),
                         [](const testing::TestParamInfo<Side>& row) { return SideName(row.param); });

struct FailedWaitCase {
    const char* Name;
    Side Caller;
    uint32_t Result;  // what the kernel wait returns
};

class FailedWaitTest : public testing::TestWithParam<FailedWaitCase> {};

// A wait that returns anything but success, timeout or an APC ends the call
// with STATUS_UNSUCCESSFUL, and the call is withdrawn from its queue.
TEST_P(FailedWaitTest, EndsTheCallUnsuccessfulAndWithdrawsIt)
{
    const FailedWaitCase& c = GetParam();
    constexpr uintptr_t key = 0xA200;
    std::atomic<NTSTATUS> status{-1};
    TestThread* thread = StartThread([&] {
        kernel_control::ForceWaitResults(1, c.Result);
        status = Call(c.Caller, key, kPatient);
    });
    ASSERT_TRUE(JoinThreadWithin(thread, 20000));
    EXPECT_EQ(status.load(), kUnsuccessful);
    EXPECT_EQ(Call(Opposite(c.Caller), key, kPoll), kTimeout) << "the failed call was left queued";
}

INSTANTIATE_TEST_SUITE_P(
    KernelFault, FailedWaitTest,
    testing::Values(FailedWaitCase{"WaitFailed", Side::Wait, 0xFFFFFFFF},
                    FailedWaitCase{"WaitFailedRelease", Side::Release, 0xFFFFFFFF},
                    FailedWaitCase{"Abandoned", Side::Wait, 0x00000080},
                    FailedWaitCase{"SecondObject", Side::Release, 0x00000001},
                    FailedWaitCase{"NextToTimeout", Side::Wait, 0x00000103}),
    [](const testing::TestParamInfo<FailedWaitCase>& row) { return row.param.Name; });

// How attach is kept from getting a thread-local slot.
enum class NoSlot { AllocationFails, AllTaken };

struct RefusedLoadCase {
    const char* Name;
    NoSlot Cause;
};

// Unloads the module the program loaded, and loads it again afterwards.
class RefusedLoadTest : public testing::TestWithParam<RefusedLoadCase> {
protected:
    void SetUp() override { kernel_control::UnloadModule(); }
    void TearDown() override
    {
        for (uint32_t slot : hoard_) {
            FreeThreadSlot(slot);
        }
        if (!kernel_control::ModuleLoaded()) {
            ASSERT_TRUE(kernel_control::LoadModule());
        }
    }

    std::vector<uint32_t> hoard_;
};

// Without a slot the load is refused; the process detach that follows frees
// no slot, deletes no lock and closes no event (the backend would stop the
// program on a slot or lock it never gave out), and a later load with a slot
// to spare works.
TEST_P(RefusedLoadTest, TheLoadIsRefusedAndTheDetachThatFollowsChangesNothing)
{
    if (GetParam().Cause == NoSlot::AllTaken) {
        for (uint32_t slot = AllocateThreadSlot(); slot != TLS_OUT_OF_INDEXES; slot = AllocateThreadSlot()) {
            hoard_.push_back(slot);
        }
        ASSERT_EQ(kernel_control::TakeCensus().AllocatedSlots, kernel_control::SlotCapacity());
    } else {
        kernel_control::FailSlotAllocations(1);
    }
    const kernel_control::Census before = kernel_control::TakeCensus();

    EXPECT_FALSE(kernel_control::LoadModule());
    EXPECT_FALSE(kernel_control::ModuleLoaded());
    const kernel_control::Census after = kernel_control::TakeCensus();
    EXPECT_EQ(after.AllocatedSlots, before.AllocatedSlots);
    EXPECT_EQ(after.InitializedLocks, before.InitializedLocks);
    EXPECT_EQ(after.OpenEvents, before.OpenEvents);

    if (!hoard_.empty()) {
        FreeThreadSlot(hoard_.back());
        hoard_.pop_back();
    }
    ASSERT_TRUE(kernel_control::LoadModule());
    EXPECT_EQ(Wait(0xA300, kPoll), kTimeout);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, RefusedLoadTest,
                         testing::Values(RefusedLoadCase{"SlotAllocationFails", NoSlot::AllocationFails},
                                         RefusedLoadCase{"EverySlotTaken", NoSlot::AllTaken}),
                         [](const testing::TestParamInfo<RefusedLoadCase>& row) { return row.param.Name; });

}  // namespace
