// SPDX-License-Identifier: MIT
// The module's load refused for want of a thread slot, made in-process over
// the POSIX backend, which can unload the module and load it again.
#include <gtest/gtest.h>

#include <vector>

#include "case_names.h"
#include "kernel_control.h"
#include "kernel_services.h"
#include "keyed_calls.h"

using namespace test_support;

namespace {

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
    EXPECT_EQ(Wait(0xA300, Poll), StatusTimeout);
}

INSTANTIATE_TEST_SUITE_P(KernelFault, RefusedLoadTest,
                         testing::Values(RefusedLoadCase{"SlotAllocationFails", NoSlot::AllocationFails},
                                         RefusedLoadCase{"EverySlotTaken", NoSlot::AllTaken}),
                         CaseName{});

}  // namespace
