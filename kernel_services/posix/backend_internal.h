/* SPDX-License-Identifier: MIT */
// What the parts of the POSIX backend share among themselves: the kernel
// operations (kernel_services.cpp), threads and APCs (threads.cpp), the test
// controls (controls.cpp) and the loader (module_loader.cpp).
//
// Every global of the backend is constant-initialized: the loader may run
// before any dynamic initializer of its files.
#ifndef TESMO_POSIX_BACKEND_INTERNAL_H
#define TESMO_POSIX_BACKEND_INTERNAL_H

#include <pthread.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "kernel_control.h"

namespace posix_backend {

// Stops the process with a message naming the broken rule.
[[noreturn]] void BackendFault(const char* rule);

// Holds a mutex for its own lifetime.
class MutexHold {
public:
    explicit MutexHold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~MutexHold() { pthread_mutex_unlock(&mutex_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    pthread_mutex_t& mutex_;
};

// Guards every event, every thread's APC queue and the alertable wait it is
// in, and the start and end of threads. Never held while a caller's code (an
// APC, a hook, DllMain) runs.
extern pthread_mutex_t BackendMutex;

// --- Events and waits (kernel_services.cpp) ----------------------------------

struct Event {
    uint32_t Magic;
    bool Signalled;
    uint32_t Waiters;
    // Broadcast when the event is signalled, and when an APC is queued to a
    // thread in an alertable wait on it.
    pthread_cond_t Changed;
};

// A deadline milliseconds from now on the monotonic clock.
timespec MonotonicDeadline(uint32_t milliseconds);

// A condition whose timed waits take monotonic deadlines.
void InitializeMonotonicCondition(pthread_cond_t* condition);

// Waits on condition (with BackendMutex held) until woken or past deadline
// (null: no limit). True if the deadline has passed.
bool WaitOnCondition(pthread_cond_t* condition, const timespec* deadline);

// --- Threads (threads.cpp) ---------------------------------------------------

struct ApcNode {
    void (*Routine)(void*);
    void* Context;
    ApcNode* Next;
};

constexpr uint32_t SlotCount = 64;

// A slot's value on one thread counts only while its generation is the
// slot's current one, so a freshly allocated slot reads null on every thread.
struct SlotValue {
    uint64_t Generation;
    void* Value;
};

struct ThreadRecord {
    // Under BackendMutex: other threads queue APCs here.
    ApcNode* ApcHead;
    ApcNode* ApcTail;
    Event* AlertableWaitOn;  // the event of the alertable wait the thread is in

    // The thread's own.
    bool EndArmed;
    bool Ending;
    uint32_t LocksHeld;
    uint32_t FailingEventCreations;
    uint32_t FailingSlotAllocations;
    uint32_t FailingLockCreations;
    uint32_t ForcedWaits;
    uint32_t ForcedWaitResult;
    kernel_control::WaitReturnHook WaitHook;
    void* WaitHookContext;
    kernel_control::LeaveLockHook LeaveHook;
    void* LeaveHookContext;
    kernel_control::EnterLockHook EnterHook;
    void* EnterHookContext;
    kernel_control::WaitRecord Waits;
    kernel_control::EventRecord Events;
    SlotValue Slots[SlotCount];

    // For EndThisThread: where RunThread resumes, whether it is set, whether
    // the thread detach has been delivered already, and the APCs taken off the
    // queue by waits in progress and not yet run.
    jmp_buf EndOfBody;
    bool EndOfBodySet;
    bool DetachDelivered;
    ApcNode* Unrun;

    // The test thread this is, if StartThread made it: told once the thread
    // detach is over, which is what a join waits for.
    kernel_control::KernelThread* StartedAs;
};

// The calling thread's record. The first use arms the delivery of the
// thread's detach as it ends.
ThreadRecord& Self();

// Runs a list of APCs taken off the thread's queue by one of its waits, in
// order, and frees it. Those not yet run stay on self.Unrun, so that a thread
// ending from inside one of them can drop the rest. BackendMutex must not be
// held.
void RunApcs(ThreadRecord& self, ApcNode* node);

// --- The loader (module_loader.cpp) ------------------------------------------

// Delivers DLL_THREAD_DETACH on the calling thread if the module is loaded.
// Called as a thread that has used the kernel services ends.
void DeliverThreadDetach();

// --- What the controls observe and set (controls.cpp) ------------------------

extern std::atomic<size_t> OpenEvents;
extern std::atomic<size_t> AllocatedSlots;
extern std::atomic<size_t> InitializedLocks;

// While set, the system time reads StoppedClockValue.
extern std::atomic<bool> ClockStopped;
extern std::atomic<uint64_t> StoppedClockValue;

}  // namespace posix_backend

#endif
