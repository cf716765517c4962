// POSIX backend: the kernel operations the module relies on, built on POSIX
// threads, with the checks, faults and hooks of kernel_control.h. For tests
// on a host; it is not shipped.
#include "kernel_services.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <new>

#include "backend_internal.h"
#include "kernel_control.h"

// Present when a sanitizer runtime is linked in.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

void BackendFault(const char* rule)
{
    fprintf(stderr, "kernel services: %s\n", rule);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    }
    fflush(stderr);
    abort();
}

namespace {

// --- Shared state -------------------------------------------------------------

// Guards every event, every thread's APC queue and the alertable wait it is
// in, and the start and end of threads. Never held while a caller's code (an
// APC, a hook, DllMain) runs.
pthread_mutex_t BackendMutex = PTHREAD_MUTEX_INITIALIZER;

class BackendHold {
public:
    BackendHold() { pthread_mutex_lock(&BackendMutex); }
    ~BackendHold() { pthread_mutex_unlock(&BackendMutex); }
    BackendHold(const BackendHold&) = delete;
    BackendHold& operator=(const BackendHold&) = delete;
};

constexpr uint32_t EventMagic = 0x544E5645;  // "EVNT"
constexpr uint32_t LockMagic = 0x4B434F4C;   // "LOCK"

struct Event {
    uint32_t Magic;
    bool Signalled;
    uint32_t Waiters;
    // Broadcast when the event is signalled, and when an APC is queued to a
    // thread in an alertable wait on it.
    pthread_cond_t Changed;
};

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

// Every global here is constant-initialized: the loader may run before any
// dynamic initializer of this file.

// 0 while the slot is free. Written under BackendMutex, read without it.
uint64_t SlotGenerations[SlotCount];
uint64_t NextSlotGeneration = 1;  // under BackendMutex

std::atomic<size_t> OpenEvents{0};
std::atomic<size_t> AllocatedSlots{0};
std::atomic<size_t> InitializedLocks{0};

std::atomic<bool> ClockStopped{false};
std::atomic<uint64_t> StoppedClockValue{0};

// --- Threads ---------------------------------------------------------------------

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
    uint32_t ForcedWaits;
    uint32_t ForcedWaitResult;
    kernel_control::WaitReturnHook WaitHook;
    void* WaitHookContext;
    kernel_control::LeaveLockHook LeaveHook;
    void* LeaveHookContext;
    kernel_control::WaitRecord Waits;
    SlotValue Slots[SlotCount];

    // For EndThisThread: where RunThread resumes, whether it is set, whether
    // the thread detach has been delivered already, and the APCs taken off the
    // queue by waits in progress and not yet run.
    jmp_buf EndOfBody;
    bool EndOfBodySet;
    bool DetachDelivered;
    ApcNode* Unrun;
};

// Zero-initialized and trivially destructible: it lasts until the thread's
// key destructors have run, which is when its thread detach is delivered.
thread_local ThreadRecord CurrentThread;

pthread_key_t ThreadEndKey;
pthread_once_t ThreadEndKeyOnce = PTHREAD_ONCE_INIT;

void OnThreadEnd(void*)
{
    ThreadRecord& self = CurrentThread;
    self.Ending = true;
    if (!self.DetachDelivered) {
        DeliverThreadDetach();
    }
    if (self.LocksHeld != 0) {
        BackendFault("a thread ended while holding a lock");
    }
}

void CreateThreadEndKey()
{
    if (pthread_key_create(&ThreadEndKey, OnThreadEnd) != 0) {
        BackendFault("no thread key for thread-end notifications");
    }
}

// The calling thread's record. The first use arms the key whose destructor
// delivers the thread's detach as it ends.
ThreadRecord& Self()
{
    ThreadRecord& self = CurrentThread;
    if (!self.EndArmed && !self.Ending) {
        pthread_once(&ThreadEndKeyOnce, CreateThreadEndKey);
        pthread_setspecific(ThreadEndKey, &self);
        self.EndArmed = true;
    }
    return self;
}

// Runs a wait's APCs in order. Those not yet run stay on the thread's Unrun
// list, ahead of any that an outer wait has still to run, so that a thread
// ending from inside one of them can drop the rest.
void RunApcs(ThreadRecord& self, ApcNode* node)
{
    size_t count = 0;
    ApcNode* last = nullptr;
    for (ApcNode* each = node; each != nullptr; each = each->Next) {
        ++count;
        last = each;
    }
    if (last == nullptr) {
        return;
    }
    last->Next = self.Unrun;
    self.Unrun = node;
    for (; count != 0; --count) {
        ApcNode* next = self.Unrun;
        self.Unrun = next->Next;
        const ApcNode apc = *next;
        delete next;
        apc.Routine(apc.Context);
    }
}

// --- Time ------------------------------------------------------------------------

timespec MonotonicDeadline(uint32_t milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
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
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

// Waits on condition (with BackendMutex held) until woken or past deadline
// (null: no limit). True if the deadline has passed.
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

// --- Events ------------------------------------------------------------------------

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
    bool expired = milliseconds == 0;
    uint32_t result;
    ++event->Waiters;
    for (;;) {
        if (event->Signalled) {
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
        self.AlertableWaitOn = alertable ? event : nullptr;
        expired = WaitOnCondition(&event->Changed, limited ? &deadline : nullptr);
        self.AlertableWaitOn = nullptr;
    }
    --event->Waiters;
    return result;
}

// --- Locks -------------------------------------------------------------------------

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

}  // namespace

// --- Threads started for tests -------------------------------------------------------

struct kernel_control::KernelThread {
    pthread_t Thread;
    void (*Body)(void*);
    void* Context;
    // Under BackendMutex.
    ThreadRecord* Record;
    bool Started;
    bool Finished;
    pthread_cond_t Changed;
};

namespace {

void* RunThread(void* parameter)
{
    auto* thread = static_cast<kernel_control::KernelThread*>(parameter);
    ThreadRecord& self = Self();
    {
        BackendHold hold;
        thread->Record = &self;
        thread->Started = true;
        pthread_cond_broadcast(&thread->Changed);
    }
    // EndThisThread resumes here, its frames abandoned.
    self.EndOfBodySet = true;
    if (setjmp(self.EndOfBody) == 0) {
        thread->Body(thread->Context);
    }
    self.EndOfBodySet = false;

    // APCs that never met an alertable wait are dropped, as the thread ends.
    ApcNode* undelivered = nullptr;
    {
        BackendHold hold;
        undelivered = self.ApcHead;
        self.ApcHead = nullptr;
        self.ApcTail = nullptr;
        thread->Finished = true;
        pthread_cond_broadcast(&thread->Changed);
    }
    while (undelivered != nullptr) {
        ApcNode* next = undelivered->Next;
        delete undelivered;
        undelivered = next;
    }
    return nullptr;
}

}  // namespace

// --- The operations of kernel_services.h -------------------------------------------------

HANDLE CreateAutoResetEvent()
{
    ThreadRecord& self = Self();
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
    // The logic tags stored handles in bit 0.
    if ((reinterpret_cast<uintptr_t>(event) & 3) != 0) {
        BackendFault("an event handle has one of its two low bits set");
    }
    OpenEvents.fetch_add(1);
    return event;
}

void SignalEvent(HANDLE handle)
{
    Self();
    BackendHold hold;
    Event* event = EventOf(handle, "SignalEvent: not an open event");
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
        BackendHold hold;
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
    BackendHold hold;
    Event* event = EventOf(handle, "ConsumeSignal: not an open event");
    CheckWaitUnderLock(self, event);
    WaitLocked(self, event, INFINITE, false, nullptr);
}

void CloseEvent(HANDLE handle)
{
    Self();
    Event* event;
    {
        BackendHold hold;
        event = EventOf(handle, "CloseEvent: not an open event");
        if (event->Waiters != 0) {
            BackendFault("an event was closed while a thread waits on it");
        }
        event->Magic = 0;
    }
    pthread_cond_destroy(&event->Changed);
    delete event;
    OpenEvents.fetch_sub(1);
}

namespace {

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

uint32_t AllocateThreadSlot()
{
    ThreadRecord& self = Self();
    if (self.FailingSlotAllocations != 0) {
        --self.FailingSlotAllocations;
        return TLS_OUT_OF_INDEXES;
    }
    BackendHold hold;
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
    BackendHold hold;
    GenerationOf(slot, "FreeThreadSlot: not an allocated slot");
    __atomic_store_n(&SlotGenerations[slot], uint64_t{0}, __ATOMIC_RELEASE);
    AllocatedSlots.fetch_sub(1);
}

void InitializeLock(KernelLock* lock)
{
    Self();
    PosixLock* posixLock = AsPosixLock(lock);
    if (posixLock->Magic == LockMagic) {
        BackendFault("InitializeLock: the lock is initialized already");
    }
    posixLock = new (lock->Storage) PosixLock;
    pthread_mutex_init(&posixLock->Mutex, nullptr);
    posixLock->Owner.store(nullptr);
    posixLock->Magic = LockMagic;
    InitializedLocks.fetch_add(1);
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
}

void LeaveLock(KernelLock* lock)
{
    ThreadRecord& self = Self();
    PosixLock* posixLock = LockOf(lock, "LeaveLock: not an initialized lock");
    if (posixLock->Owner.load(std::memory_order_relaxed) != &self) {
        BackendFault("LeaveLock: the thread does not hold the lock");
    }
    posixLock->Owner.store(nullptr, std::memory_order_relaxed);
    --self.LocksHeld;
    pthread_mutex_unlock(&posixLock->Mutex);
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
    return UnixEpoch + static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

// --- kernel_control.h -----------------------------------------------------------------

namespace kernel_control {

KernelThread* StartThread(void (*body)(void*), void* context)
{
    auto* thread = new KernelThread{};
    thread->Body = body;
    thread->Context = context;
    InitializeMonotonicCondition(&thread->Changed);
    if (pthread_create(&thread->Thread, nullptr, RunThread, thread) != 0) {
        BackendFault("StartThread: no thread could be made");
    }
    BackendHold hold;
    while (!thread->Started) {
        WaitOnCondition(&thread->Changed, nullptr);
    }
    return thread;
}

bool JoinThread(KernelThread* thread, uint32_t milliseconds)
{
    {
        BackendHold hold;
        const bool limited = milliseconds != INFINITE;
        const timespec deadline = limited ? MonotonicDeadline(milliseconds) : timespec{};
        bool expired = false;
        while (!thread->Finished) {
            if (expired) {
                return false;
            }
            expired = WaitOnCondition(&thread->Changed, limited ? &deadline : nullptr);
        }
    }
    // Past its body; the join waits for its thread detach too.
    pthread_join(thread->Thread, nullptr);
    pthread_cond_destroy(&thread->Changed);
    delete thread;
    return true;
}

void QueueUserApc(KernelThread* thread, void (*routine)(void*), void* context)
{
    auto* node = new ApcNode{routine, context, nullptr};
    BackendHold hold;
    if (thread->Finished) {
        BackendFault("QueueUserApc: the thread has ended");
    }
    ThreadRecord& target = *thread->Record;
    if (target.ApcTail == nullptr) {
        target.ApcHead = node;
    } else {
        target.ApcTail->Next = node;
    }
    target.ApcTail = node;
    if (target.AlertableWaitOn != nullptr) {
        pthread_cond_broadcast(&target.AlertableWaitOn->Changed);
    }
}

// --- Ending a thread from where it stands ------------------------------------

void EndThisThread()
{
    ThreadRecord& self = Self();
    if (!self.EndOfBodySet) {
        BackendFault("EndThisThread: not on a thread made by StartThread");
    }
    if (self.LocksHeld != 0) {
        BackendFault("a thread ended while holding a lock");
    }
    DeliverThreadDetach();
    self.DetachDelivered = true;
    while (self.Unrun != nullptr) {
        ApcNode* next = self.Unrun->Next;
        delete self.Unrun;
        self.Unrun = next;
    }
    longjmp(self.EndOfBody, 1);
}

// ------------------------------------------------------------------------------

void FailEventCreations(uint32_t count)
{
    Self().FailingEventCreations = count;
}

void FailSlotAllocations(uint32_t count)
{
    Self().FailingSlotAllocations = count;
}

void ForceWaitResults(uint32_t count, uint32_t result)
{
    ThreadRecord& self = Self();
    self.ForcedWaits = count;
    self.ForcedWaitResult = result;
}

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

WaitRecord ThreadWaits()
{
    return Self().Waits;
}

Census TakeCensus()
{
    return {OpenEvents.load(), AllocatedSlots.load(), InitializedLocks.load()};
}

uint32_t SlotCapacity()
{
    return SlotCount;
}

void SetSystemTime(uint64_t units)
{
    StoppedClockValue.store(units, std::memory_order_relaxed);
    ClockStopped.store(true, std::memory_order_release);
}

void RunRealClock()
{
    ClockStopped.store(false, std::memory_order_release);
}

}  // namespace kernel_control
