/* SPDX-License-Identifier: MIT */
// Kernel services that fail on demand, for the tests of what the module does
// when its kernel misbehaves. Each platform the tests run on has one
// implementation: under Wine it rewrites the import-address table of
// tesmo.dll, so that the module that ships meets the doubles; on the host it
// is the POSIX backend's own controls (kernel_control.h).
//
// Faults and hooks belong to the calling thread: a test sets them on the
// thread whose calls it means to disturb, and other threads are untouched.
// They are meant for the module's kernel calls: a thread with a fault or a
// hook pending makes no kernel call of its own (on the host the test's and
// the module's go to the same backend).
#ifndef TESMO_KERNEL_FAULTS_H
#define TESMO_KERNEL_FAULTS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "tesmo.h"

namespace test_support {

// The controls below work only between these two calls, which one test at a
// time makes on the main thread. StartKernelFaults returns false (and then
// changes nothing) if the module's kernel cannot be reached.
// StopKernelFaults clears what is left of the calling thread's faults; the
// other threads the test started must have ended.
bool StartKernelFaults();
void StopKernelFaults();

// The fixture of the fault tests: every test runs with the faults in reach,
// and none left behind.
class KernelFaultTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartKernelFaults()) << "the module's kernel calls cannot be reached"; }
    void TearDown() override { StopKernelFaults(); }
};

// The same, over a table of cases.
template <typename Case>
class KernelFaultCaseTest : public KernelFaultTest, public testing::WithParamInterface<Case> {
};

// --- Faults, for the calling thread ------------------------------------------

// The next count event creations of the module on this thread fail, as a
// kernel out of memory does.
void FailEventCreations(uint32_t count);

// The next count kernel waits of the module on this thread return result at
// once, without waiting or running APCs.
void ForceWaitResults(uint32_t count, uint32_t result);

// The next count thread-slot allocations, or lock creations, of a module
// loaded by LoadFreshModule on this thread fail, as a kernel with no slot
// left, or out of memory, does.
void FailSlotAllocations(uint32_t count);
void FailLockCreations(uint32_t count);

// What a fresh load of the module did with the kernel: its process attach on
// the calling thread, with the thread's faults in force, and the process
// detach that follows (at once after a refused attach, at the unload after an
// accepted one).
struct LoadRecord {
    bool Loaded;        // the attach accepted the load
    int64_t SlotsKept;  // thread slots allocated less slots freed
    int64_t LocksKept;  // locks made less locks deleted: below zero, a lock
                        // that was never made was deleted
};

// Loads the module afresh on the calling thread, unloads it if it loaded, and
// tells what it did: under Wine a copy of tesmo.dll under another name, whose
// imports are patched as the loader maps it; on the host the module itself,
// unloaded first and loaded again afterwards. The module in use stays as it
// was.
LoadRecord LoadFreshModule();

// While it lives, runs hook(result) each time a kernel wait of the module on
// this thread returns, after any APCs it ran and before the module sees the
// result. Made and ended on the thread it hooks; one at a time per thread.
class OnWaitReturn {
public:
    explicit OnWaitReturn(std::function<void(uint32_t result)> hook);
    ~OnWaitReturn();
    OnWaitReturn(const OnWaitReturn&) = delete;
    OnWaitReturn& operator=(const OnWaitReturn&) = delete;

private:
    std::function<void(uint32_t)> hook_;
};

// --- Observations ------------------------------------------------------------

// The module's event creations on the calling thread since it started.
struct EventRecord {
    uint32_t Tried;   // failed ones included
    uint32_t Made;    // of those, the ones that gave an event
    HANDLE LastMade;  // the event the last of those gave
};
EventRecord ThreadEvents();

// Events made less events closed, by the module and by CloseKeyedEvent,
// counted from a point of the implementation's choosing: only the difference
// of two readings means anything.
int64_t ModuleEventBalance();

// Closes a keyed-event handle the module gave; true if it was open.
bool CloseKeyedEvent(HANDLE handle);

// --- Kernel wait results, with their kernel names and values ----------------

constexpr uint32_t WaitObject0 = 0x00000000;
constexpr uint32_t WaitAbandoned = 0x00000080;
constexpr uint32_t WaitIoCompletion = 0x000000C0;
constexpr uint32_t WaitTimeout = 0x00000102;
constexpr uint32_t WaitFailed = 0xFFFFFFFF;

}  // namespace test_support

#endif
