// SPDX-License-Identifier: MIT
// Explorer backend: every operation is a scheduling point. The calling model
// thread stops before the operation and hands control to the controller,
// which runs checks and chooses who goes on; when this thread is chosen the
// operation takes effect on the model kernel's objects.
//
// Built a second time with TESMO_EXPLORER_MUTANT_CONSUME_SIGNAL defined, in
// which ConsumeSignal does nothing: a deliberately broken kernel that shows the
// explorer finds the fault that the consuming wait of a late-matched block
// exists to prevent.
#include "kernel_services.h"

#include "model_world.h"

constexpr uint32_t WaitFailed = 0xFFFFFFFFu;

// Hands control to the controller before `op`; returns once this thread is
// chosen to make it. The main thread runs on the controller's stack, without
// scheduling points.
static void ReachOperation(ModelOp op, HANDLE event = nullptr, KernelLock* lock = nullptr)
{
    const int self = World.Current;
    if (self == ModelMainThread) {
        return;
    }
    ModelThread& thread = World.Threads[self];
    thread.Op = op;
    thread.OpEvent = event;
    thread.OpLock = lock;
    ModelYieldToController();
}

// The kernel was misused: reports it and, on a model thread, never returns.
static void Misuse(const char* what)
{
    const int self = World.Current;
    Hooks.Misuse(self, what);
    World.Aborted = true;
    if (self != ModelMainThread) {
        for (;;) {
            ModelYieldToController();
        }
    }
}

static ModelEvent* OpenEvent(HANDLE event, const char* operation)
{
    // What the main thread, which Misuse cannot park, goes on with.
    static ModelEvent Scratch;
    ModelEvent* model = ModelEventOf(event);
    if (model == nullptr || !model->Open) {
        Misuse(operation);
        return &Scratch;
    }
    return model;
}

// Parks the calling thread in a wait until the controller wakes it.
static ModelWake Block(HANDLE event, uint32_t milliseconds, bool alertable, bool consumes)
{
    const int self = World.Current;
    ModelThread& thread = World.Threads[self];
    thread.State = ModelThreadState::Blocked;
    thread.WaitEvent = event;
    thread.WaitMilliseconds = milliseconds;
    thread.WaitAlertable = alertable;
    thread.WaitConsumes = consumes;
    thread.Wake = ModelWake::None;
    ModelYieldToController();
    const ModelWake why = thread.Wake;
    thread.Wake = ModelWake::None;
    thread.WaitEvent = nullptr;
    return why;
}

HANDLE CreateAutoResetEvent()
{
    ReachOperation(ModelOp::CreateEvent);
    if (Hooks.CreateFails(World.Current)) {
        return nullptr;
    }
    const int self = World.Current;
    if (World.EventsMade[self] == ModelEventsPerThread) {
        Misuse("more events made on one thread than the model holds");
    }
    ModelEvent& event = World.Events[self * ModelEventsPerThread + World.EventsMade[self]++];
    event.Made = true;
    event.Open = true;
    event.Signalled = false;
    event.Owner = self;
    return &event;
}

void SignalEvent(HANDLE event)
{
    ReachOperation(ModelOp::SignalEvent, event);
    ModelEvent* model = OpenEvent(event, "SetEvent on a handle that is not an open event");
    // An auto-reset event with a waiter satisfies that wait and stays
    // non-signalled, as the kernel's does.
    for (int index = 1; index < World.ThreadCount; ++index) {
        const ModelThread& thread = World.Threads[index];
        if (thread.State == ModelThreadState::Blocked && thread.WaitEvent == event) {
            ModelWakeThread(index, ModelWake::Signal);
            return;
        }
    }
    model->Signalled = true;
}

static uint32_t ResultOfWake(ModelWake why)
{
    switch (why) {
    case ModelWake::Signal: return WAIT_OBJECT_0;
    case ModelWake::Timeout: return WAIT_TIMEOUT;
    case ModelWake::Apc: Hooks.RunApc(World.Current); return WAIT_IO_COMPLETION;
    case ModelWake::Failure:
    case ModelWake::None: break;
    }
    return WaitFailed;
}

uint32_t WaitForEvent(HANDLE event, uint32_t milliseconds, bool alertable)
{
    if (World.Current != ModelMainThread) {
        World.Threads[World.Current].OpMilliseconds = milliseconds;
        World.Threads[World.Current].OpAlertable = alertable;
    }
    ReachOperation(ModelOp::WaitForEvent, event);
    ModelEvent* model = OpenEvent(event, "WaitForSingleObjectEx on a handle that is not an open event");
    if (model->Signalled) {
        model->Signalled = false;
        return WAIT_OBJECT_0;
    }
    if (milliseconds == 0) {
        return ResultOfWake(Hooks.PollOutcome(World.Current, alertable));
    }
    return ResultOfWake(Block(event, milliseconds, alertable, false));
}

void ConsumeSignal(HANDLE event)
{
    ReachOperation(ModelOp::ConsumeSignal, event);
#ifdef TESMO_EXPLORER_MUTANT_CONSUME_SIGNAL
    return;
#else
    ModelEvent* model = OpenEvent(event, "WaitForSingleObject on a handle that is not an open event");
    if (model->Signalled) {
        model->Signalled = false;
        return;
    }
    Block(event, INFINITE, false, true);
#endif
}

void CloseEvent(HANDLE event)
{
    ReachOperation(ModelOp::CloseEvent, event);
    OpenEvent(event, "CloseHandle on a handle that is not an open event")->Open = false;
}

uint32_t AllocateThreadSlot()
{
    ReachOperation(ModelOp::AllocateSlot);
    if (World.SlotAllocated) {
        Misuse("a second thread-local slot allocated");
    }
    World.SlotAllocated = true;
    for (ModelThread& thread : World.Threads) {
        thread.SlotValue = nullptr;
    }
    return ModelSlotIndex;
}

static ModelThread& SlotOwner(uint32_t slot, const char* operation)
{
    if (!World.SlotAllocated || slot != ModelSlotIndex) {
        Misuse(operation);
    }
    return World.Threads[World.Current];
}

void* GetThreadSlotValue(uint32_t slot)
{
    ReachOperation(ModelOp::GetSlot);
    return SlotOwner(slot, "TlsGetValue on a slot that is not allocated").SlotValue;
}

void SetThreadSlotValue(uint32_t slot, void* value)
{
    ReachOperation(ModelOp::SetSlot);
    SlotOwner(slot, "TlsSetValue on a slot that is not allocated").SlotValue = value;
}

void FreeThreadSlot(uint32_t slot)
{
    ReachOperation(ModelOp::FreeSlot);
    SlotOwner(slot, "TlsFree on a slot that is not allocated");
    World.SlotAllocated = false;
}

// The model's kernel always has the memory: the lock is made.
bool TryInitializeLock(KernelLock* lock)
{
    ReachOperation(ModelOp::TryInitializeLock, nullptr, lock);
    ModelLock* model = ModelLockOf(lock);
    if (model->State == ModelLockLive) {
        Misuse("InitializeCriticalSectionAndSpinCount on a live lock");
    }
    model->State = ModelLockLive;
    model->Owner = ModelNoThread;
    return true;
}

// Reaches `op` on `lock`, which must be live (else `notLive` is the misuse).
static ModelLock* ReachLiveLock(ModelOp op, KernelLock* lock, const char* notLive)
{
    ReachOperation(op, nullptr, lock);
    ModelLock* model = ModelLockOf(lock);
    if (model->State != ModelLockLive) {
        Misuse(notLive);
    }
    return model;
}

void DeleteLock(KernelLock* lock)
{
    ModelLock* model = ReachLiveLock(ModelOp::DeleteLock, lock, "DeleteCriticalSection on a lock that is not live");
    if (model->Owner != ModelNoThread) {
        Misuse("DeleteCriticalSection on a held lock");
    }
    model->State = ModelLockDeleted;
}

void EnterLock(KernelLock* lock)
{
    ModelLock* model = ReachLiveLock(ModelOp::EnterLock, lock, "EnterCriticalSection on a lock that is not live");
    if (model->Owner == World.Current) {
        Misuse("EnterCriticalSection by the thread that holds the lock");
    }
    // The controller runs a thread at EnterLock only when the lock is free.
    if (model->Owner != ModelNoThread) {
        Misuse("EnterCriticalSection on a lock held by another thread, on a thread that cannot block");
    }
    model->Owner = World.Current;
}

void LeaveLock(KernelLock* lock)
{
    ReachOperation(ModelOp::LeaveLock, nullptr, lock);
    ModelLock* model = ModelLockOf(lock);
    if (model->State != ModelLockLive || model->Owner != World.Current) {
        Misuse("LeaveCriticalSection by a thread that does not hold the lock");
    }
    model->Owner = ModelNoThread;
}

uint64_t ReadSystemTime()
{
    ReachOperation(ModelOp::ReadClock);
    // A fixed instant (2024-01-01 UTC): the model has no passing time, only
    // timeouts the controller chooses to let expire.
    return 133485408000000000ull;
}
