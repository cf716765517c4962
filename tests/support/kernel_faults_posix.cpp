// SPDX-License-Identifier: MIT
// Host implementation of the kernel faults: the POSIX backend's own controls,
// which exist for as long as the program runs.
#include "kernel_faults.h"

#include <utility>

#include "kernel_control.h"
#include "kernel_services.h"

namespace test_support {

namespace {

void RunWaitHook(uint32_t result, void* context)
{
    (*static_cast<const std::function<void(uint32_t)>*>(context))(result);
}

}  // namespace

bool StartKernelFaults()
{
    return true;
}

void StopKernelFaults()
{
    kernel_control::FailEventCreations(0);
    kernel_control::ForceWaitResults(0, 0);
    kernel_control::FailSlotAllocations(0);
    kernel_control::FailLockCreations(0);
}

void FailEventCreations(uint32_t count)
{
    kernel_control::FailEventCreations(count);
}

void ForceWaitResults(uint32_t count, uint32_t result)
{
    kernel_control::ForceWaitResults(count, result);
}

void FailSlotAllocations(uint32_t count)
{
    kernel_control::FailSlotAllocations(count);
}

void FailLockCreations(uint32_t count)
{
    kernel_control::FailLockCreations(count);
}

// The program's module makes way for the fresh load and is loaded again
// after it, with the faults the load left unused cleared first. A lock
// deleted that was never made stops the program (the backend's check).
LoadRecord LoadFreshModule()
{
    kernel_control::UnloadModule();
    const kernel_control::Census before = kernel_control::TakeCensus();
    LoadRecord record{};
    record.Loaded = kernel_control::LoadModule();
    if (record.Loaded) {
        kernel_control::UnloadModule();
    }
    const kernel_control::Census after = kernel_control::TakeCensus();
    record.SlotsKept = static_cast<int64_t>(after.AllocatedSlots) - static_cast<int64_t>(before.AllocatedSlots);
    record.LocksKept = static_cast<int64_t>(after.InitializedLocks) - static_cast<int64_t>(before.InitializedLocks);
    kernel_control::FailSlotAllocations(0);
    kernel_control::FailLockCreations(0);
    kernel_control::LoadModuleForProgram();
    return record;
}

OnWaitReturn::OnWaitReturn(std::function<void(uint32_t)> hook) : hook_(std::move(hook))
{
    kernel_control::SetWaitReturnHook(RunWaitHook, &hook_);
}

OnWaitReturn::~OnWaitReturn()
{
    kernel_control::SetWaitReturnHook(nullptr, nullptr);
}

EventRecord ThreadEvents()
{
    const kernel_control::EventRecord events = kernel_control::ThreadEvents();
    return {events.Tried, events.Made, events.LastMade};
}

int64_t ModuleEventBalance()
{
    return static_cast<int64_t>(kernel_control::TakeCensus().OpenEvents);
}

bool CloseKeyedEvent(HANDLE handle)
{
    CloseEvent(handle);  // the backend stops the program on a handle that is not open
    return true;
}

}  // namespace test_support
