// SPDX-License-Identifier: MIT
// POSIX backend: the test controls of kernel_control.h: faults and hooks for
// the calling thread, observations, and the clock.
#include "backend_internal.h"

namespace posix_backend {

// Gives tests their hold on the backend: process-wide counters and the stopped clock live here as
// atomics, while faults, hooks and records live in the calling thread's ThreadRecord. The setters
// write that record through Self() without taking BackendMutex, since these fields belong to the
// thread itself, and later kernel operations on the same thread read them.
std::atomic<size_t> OpenEvents{0};
std::atomic<size_t> AllocatedSlots{0};
std::atomic<size_t> InitializedLocks{0};

std::atomic<bool> ClockStopped{false};
std::atomic<uint64_t> StoppedClockValue{0};

}  // namespace posix_backend

using namespace posix_backend;

namespace kernel_control {

// --- Faults --------------------------------------------------------------------

void FailEventCreations(uint32_t count)
{
    // The count replaces what is left of an earlier one: 3 followed by 1 leaves one failure, and 0
    // cancels the rest.
    Self().FailingEventCreations = count;
}

void FailSlotAllocations(uint32_t count)
{
    Self().FailingSlotAllocations = count;
}

void FailLockCreations(uint32_t count)
{
    Self().FailingLockCreations = count;
}

void ForceWaitResults(uint32_t count, uint32_t result)
{
    ThreadRecord& self = Self();
    self.ForcedWaits = count;
    self.ForcedWaitResult = result;
}

// --- Hooks ---------------------------------------------------------------------

void SetWaitReturnHook(WaitReturnHook hook, void* context)
{
    ThreadRecord& self = Self();
    self.WaitHook = hook;
    self.WaitHookContext = context;
}

void SetLeaveLockHook(LeaveLockHook hook, void* context)
{
    ThreadRecord& self = Self();
    self.LeaveHook = hook;
    self.LeaveHookContext = context;
}

void SetEnterLockHook(EnterLockHook hook, void* context)
{
    ThreadRecord& self = Self();
    self.EnterHook = hook;
    self.EnterHookContext = context;
}

// --- Observations --------------------------------------------------------------

WaitRecord ThreadWaits()
{
    return Self().Waits;
}

EventRecord ThreadEvents()
{
    return Self().Events;
}

Census TakeCensus()
{
    return {OpenEvents.load(), AllocatedSlots.load(), InitializedLocks.load()};
}

uint32_t SlotCapacity()
{
    return SlotCount;
}

// --- The clock -----------------------------------------------------------------

void SetSystemTime(uint64_t units)
{
    StoppedClockValue.store(units, std::memory_order_relaxed);
    // The value goes in before the flag, whose release store pairs with the acquire load in
    // ReadSystemTime, so a reader that sees the clock stopped here also finds the units.
    ClockStopped.store(true, std::memory_order_release);
}

void RunRealClock()
{
    ClockStopped.store(false, std::memory_order_release);
}

}  // namespace kernel_control
