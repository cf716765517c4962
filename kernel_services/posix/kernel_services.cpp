// SPDX-License-Identifier: MIT
// POSIX backend: the kernel operations of kernel_services.h, built on POSIX
// threads, with the checks of kernel_control.h. For tests on a host; it is
// not shipped.
#include "kernel_services.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "backend_internal.h"

// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace posix_backend {

// Carries out the kernel operations on POSIX threads and stops the process through BackendFault
// when a caller breaks a rule. Events and slot allocation share BackendMutex; each lock has a
// mutex of its own, so blocking in EnterLock does not hold up the events. A wait passes from
// WaitForEvent through EventOf and CheckWaitUnderLock to WaitLocked, which sleeps on the event's
// condition until a signal, a queued APC or the deadline ends it; APCs and hooks run after the
// mutex is released. Objects carry a magic mark or a generation by which later calls recognise
// them.
void BackendFault(const char* rule)
{
    fprintf(stderr, "kernel services: %s\n", rule);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    }
    fflush(stderr);
    abort();
}

pthread_mutex_t BackendMutex = PTHREAD_MUTEX_INITIALIZER;

// --- Time and conditions ------------------------------------------------------

timespec MonotonicDeadline(uint32_t milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Seconds and remainder are added separately, and one carry is enough because both nanosecond
    // parts are below 1000000000. With 1500 ms from 10 s and 700000000 ns, the sum is 11 s and
    // 1200000000 ns, carried to 12 s and 200000000 ns.
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

void InitializeMonotonicCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // MonotonicDeadline reads CLOCK_MONOTONIC, while a condition measures timed waits on the
    // real-time clock by default; without this setting the deadlines would be compared with the
    // wrong clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

bool WaitOnCondition(pthread_cond_t* condition, const timespec* deadline)
{
    const int error = deadline == nullptr ? pthread_cond_wait(condition, &BackendMutex)
                                          : pthread_cond_timedwait(condition, &BackendMutex, deadline);
    if (error == ETIMEDOUT) {
        return true;
    }
    if (error != 0) {
        BackendFault("a condition wait failed");
    }
    return false;
}

}  // namespace posix_backend

using namespace posix_backend;

namespace {

constexpr uint32_t EventMagic = 0x544E5645;  // "EVNT"
constexpr uint32_t LockMagic = 0x4B434F4C;   // "LOCK"

// 0 while the slot is free. Written under BackendMutex, read without it.
uint64_t SlotGenerations[SlotCount];
// Starts at 1 because 0 marks a free slot, and grows with each allocation, so no two allocations
// share a generation.
uint64_t NextSlotGeneration = 1;  // under BackendMutex

// --- Events -------------------------------------------------------------------

// The event behind handle; BackendMutex held.
Event* EventOf(HANDLE handle, const char* misuse)
{
    auto* event = static_cast<Event*>(handle);
    if (event == nullptr || event->Magic != EventMagic) {
        BackendFault(misuse);
    }
    return event;
}

// The lock rule: a thread that holds a lock may wait only on an event already
// signalled, a wait that consumes a wake-up and cannot block. BackendMutex held.
void CheckWaitUnderLock(const ThreadRecord& self, const Event* event)
{
    if (self.LocksHeld != 0 && !event->Signalled) {
        BackendFault("a thread that holds a lock waits on an event that is not signalled");
    }
}

// The wait itself, with BackendMutex held. APCs taken off the thread's queue
// are handed back in *apcs, to be run once the mutex is free.
uint32_t WaitLocked(ThreadRecord& self, Event* event, uint32_t milliseconds, bool alertable, ApcNode** apcs)
{
    timespec deadline{};
    const bool limited = milliseconds != INFINITE;
    if (limited && milliseconds != 0) {
        deadline = MonotonicDeadline(milliseconds);
    }
    // A poll starts out expired: the loop still looks once for a signal or an APC, then returns
    // WAIT_TIMEOUT without sleeping.
    bool expired = milliseconds == 0;
    uint32_t result;
    ++event->Waiters;
    for (;;) {
        // The order of the tests decides ties. A signal wins over a queued APC, which stays queued
        // for a later alertable wait, and both win over a deadline that passed while the thread
        // slept, since expired is looked at only after them.
        if (event->Signalled) {
            // SignalEvent wakes every waiter, but the first to regain the mutex clears the flag
            // here; the others find it false and, unless an APC or their deadline ends the wait,
            // sleep again.
            event->Signalled = false;  // automatic reset
            result = WAIT_OBJECT_0;
            break;
        }
        if (alertable && self.ApcHead != nullptr) {
            *apcs = self.ApcHead;
            self.ApcHead = nullptr;
            self.ApcTail = nullptr;
            result = WAIT_IO_COMPLETION;
            break;
        }
        if (expired) {
            result = WAIT_TIMEOUT;
            break;
        }
        // Set only around the sleep, under the mutex, to show which event's condition must be
        // broadcast for an APC to end this wait; a wait that is not alertable leaves it null.
        self.AlertableWaitOn = alertable ? event : nullptr;
        expired = WaitOnCondition(&event->Changed, limited ? &deadline : nullptr);
        self.AlertableWaitOn = nullptr;
    }
    --event->Waiters;
    return result;
}

// --- Locks and thread slots ---------------------------------------------------

struct PosixLock {
    pthread_mutex_t Mutex;
    std::atomic<const ThreadRecord*> Owner;
    uint32_t Magic;
};

static_assert(sizeof(PosixLock) <= KernelLockBytes, "KernelLock holds a PosixLock");
static_assert(alignof(PosixLock) <= KernelLockAlignment, "KernelLock holds a PosixLock");

PosixLock* AsPosixLock(KernelLock* lock)
{
    return reinterpret_cast<PosixLock*>(lock->Storage);
}

PosixLock* LockOf(KernelLock* lock, const char* misuse)
{
    PosixLock* posixLock = AsPosixLock(lock);
    if (posixLock->Magic != LockMagic) {
        BackendFault(misuse);
    }
    return posixLock;
}

uint64_t GenerationOf(uint32_t slot, const char* misuse)
{
    if (slot >= SlotCount) {
        BackendFault(misuse);
    }
    const uint64_t generation = __atomic_load_n(&SlotGenerations[slot], __ATOMIC_ACQUIRE);
    if (generation == 0) {
        BackendFault(misuse);
    }
    return generation;
}

}  // namespace

// --- The operations of kernel_services.h --------------------------------------

HANDLE CreateAutoResetEvent()
{
    ThreadRecord& self = Self();
    ++self.Events.Tried;
    if (self.FailingEventCreations != 0) {
        --self.FailingEventCreations;
        return nullptr;
    }
    auto* event = new (std::nothrow) Event;
    if (event == nullptr) {
        return nullptr;
    }
    event->Magic = EventMagic;
    event->Signalled = false;
    event->Waiters = 0;
    InitializeMonotonicCondition(&event->Changed);
    // The logic tells a handle from a marked value by bit 0.
    if ((reinterpret_cast<uintptr_t>(event) & 3) != 0) {
        BackendFault("an event handle has one of its two low bits set");
    }
    OpenEvents.fetch_add(1);
    ++self.Events.Made;
    self.Events.LastMade = event;
    return event;
}

void SignalEvent(HANDLE handle)
{
    Self();
    MutexHold hold(BackendMutex);
    Event* event = EventOf(handle, "SignalEvent: not an open event");
    // A flag and not a count: two signals with no wait between them let one wait through.
    event->Signalled = true;
    pthread_cond_broadcast(&event->Changed);
}

uint32_t WaitForEvent(HANDLE handle, uint32_t milliseconds, bool alertable)
{
    ThreadRecord& self = Self();
    ++self.Waits.Count;
    self.Waits.Milliseconds = milliseconds;
    self.Waits.Alertable = alertable;

    uint32_t result;
    ApcNode* apcs = nullptr;
    {
        MutexHold hold(BackendMutex);
        Event* event = EventOf(handle, "WaitForEvent: not an open event");
        CheckWaitUnderLock(self, event);
        if (self.ForcedWaits != 0) {
            --self.ForcedWaits;
            result = self.ForcedWaitResult;
        } else {
            result = WaitLocked(self, event, milliseconds, alertable, &apcs);
        }
    }
    RunApcs(self, apcs);
    if (self.WaitHook != nullptr) {
        self.WaitHook(result, self.WaitHookContext);
    }
    return result;
}

void ConsumeSignal(HANDLE handle)
{
    ThreadRecord& self = Self();
    MutexHold hold(BackendMutex);
    Event* event = EventOf(handle, "ConsumeSignal: not an open event");
    CheckWaitUnderLock(self, event);
    // The null list pointer is never written through, because WaitLocked takes APCs only when
    // alertable. A thread holding no lock passes the check above even if the event is not
    // signalled, and then sleeps here without limit.
    WaitLocked(self, event, INFINITE, false, nullptr);
}

void CloseEvent(HANDLE handle)
{
    Self();
    Event* event;
    {
        MutexHold hold(BackendMutex);
        event = EventOf(handle, "CloseEvent: not an open event");
        // Waiters is tested and the mark cleared under one hold of the mutex, so no wait can begin
        // between the two.
        if (event->Waiters != 0) {
            BackendFault("an event was closed while a thread waits on it");
        }
        event->Magic = 0;
    }
    pthread_cond_destroy(&event->Changed);
    delete event;
    OpenEvents.fetch_sub(1);
}

uint32_t AllocateThreadSlot()
{
    ThreadRecord& self = Self();
    if (self.FailingSlotAllocations != 0) {
        --self.FailingSlotAllocations;
        return TLS_OUT_OF_INDEXES;
    }
    MutexHold hold(BackendMutex);
    for (uint32_t slot = 0; slot < SlotCount; ++slot) {
        if (__atomic_load_n(&SlotGenerations[slot], __ATOMIC_RELAXED) == 0) {
            __atomic_store_n(&SlotGenerations[slot], NextSlotGeneration++, __ATOMIC_RELEASE);
            AllocatedSlots.fetch_add(1);
            return slot;
        }
    }
    return TLS_OUT_OF_INDEXES;
}

void* GetThreadSlotValue(uint32_t slot)
{
    ThreadRecord& self = Self();
    const uint64_t generation = GenerationOf(slot, "GetThreadSlotValue: not an allocated slot");
    // A stale generation reads as null. If slot 0 is allocated as generation 1, set, freed and
    // allocated again as generation 2, the value stored under 1 no longer counts, with no need to
    // visit each thread's record.
    return self.Slots[slot].Generation == generation ? self.Slots[slot].Value : nullptr;
}

void SetThreadSlotValue(uint32_t slot, void* value)
{
    ThreadRecord& self = Self();
    self.Slots[slot] = {GenerationOf(slot, "SetThreadSlotValue: not an allocated slot"), value};
}

void FreeThreadSlot(uint32_t slot)
{
    Self();
    MutexHold hold(BackendMutex);
    GenerationOf(slot, "FreeThreadSlot: not an allocated slot");
    __atomic_store_n(&SlotGenerations[slot], uint64_t{0}, __ATOMIC_RELEASE);
    AllocatedSlots.fetch_sub(1);
}

bool TryInitializeLock(KernelLock* lock)
{
    ThreadRecord& self = Self();
    PosixLock* posixLock = AsPosixLock(lock);
    if (posixLock->Magic == LockMagic) {
        BackendFault("TryInitializeLock: the lock is initialized already");
    }
    if (self.FailingLockCreations != 0) {
        // The storage is left as it was: a later use of it is caught.
        --self.FailingLockCreations;
        return false;
    }
    posixLock = new (lock->Storage) PosixLock;
    pthread_mutex_init(&posixLock->Mutex, nullptr);
    posixLock->Owner.store(nullptr);
    // LockOf accepts storage by this mark alone, so it is set after the mutex and the owner are
    // ready.
    posixLock->Magic = LockMagic;
    InitializedLocks.fetch_add(1);
    return true;
}

void DeleteLock(KernelLock* lock)
{
    Self();
    PosixLock* posixLock = LockOf(lock, "DeleteLock: not an initialized lock");
    if (posixLock->Owner.load() != nullptr) {
        BackendFault("DeleteLock: the lock is held");
    }
    pthread_mutex_destroy(&posixLock->Mutex);
    // The storage is left as it is, not destroyed, so that this mark stays.
    posixLock->Magic = 0;
    InitializedLocks.fetch_sub(1);
}

void EnterLock(KernelLock* lock)
{
    ThreadRecord& self = Self();
    PosixLock* posixLock = LockOf(lock, "EnterLock: not an initialized lock");
    if (posixLock->Owner.load(std::memory_order_relaxed) == &self) {
        BackendFault("EnterLock: the thread holds the lock already");
    }
    pthread_mutex_lock(&posixLock->Mutex);
    posixLock->Owner.store(&self, std::memory_order_relaxed);
    ++self.LocksHeld;
    if (self.EnterHook != nullptr) {
        self.EnterHook(self.EnterHookContext);
    }
}

void LeaveLock(KernelLock* lock)
{
    ThreadRecord& self = Self();
    PosixLock* posixLock = LockOf(lock, "LeaveLock: not an initialized lock");
    if (posixLock->Owner.load(std::memory_order_relaxed) != &self) {
        BackendFault("LeaveLock: the thread does not hold the lock");
    }
    // Cleared before the unlock: afterwards another thread may have entered and stored its record,
    // which a late clear would wipe out.
    posixLock->Owner.store(nullptr, std::memory_order_relaxed);
    --self.LocksHeld;
    pthread_mutex_unlock(&posixLock->Mutex);
    // The count is down and the mutex free by now, so the hook may enter this lock itself, or wait
    // on an unsignalled event if the thread holds no other lock.
    if (self.LeaveHook != nullptr) {
        self.LeaveHook(self.LeaveHookContext);
    }
}

uint64_t ReadSystemTime()
{
    if (ClockStopped.load(std::memory_order_acquire)) {
        return StoppedClockValue.load(std::memory_order_relaxed);
    }
    // 1970-01-01 on the FILETIME scale.
    constexpr uint64_t UnixEpoch = 116444736000000000ull;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Both parts are turned into 100-ns units, and a remainder below 100 ns is dropped: 2 s and
    // 750 ns after the epoch give UnixEpoch + 20000007.
    return UnixEpoch + static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}
