/* SPDX-License-Identifier: MIT */
// Explorer backend: a model kernel in which the threads of a scenario run one
// at a time, each on a stack of its own, and hand control to a controller
// before every kernel operation they make. Nothing really blocks: a model
// thread that would block is parked until the controller wakes it, so a
// schedule is exactly the controller's sequence of choices and replays the
// same way every time.
//
// The controller (tests/explorer) decides which thread runs next and when a
// blocked wait times out, receives an APC or fails; this backend keeps the
// kernel objects (events, the lock, the thread-local slot) and carries the
// operations out on them.
#ifndef TESMO_MODEL_WORLD_H
#define TESMO_MODEL_WORLD_H

#include <stddef.h>
#include <stdint.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include "kernel_services.h"

// Thread 0 is the process's main thread: it runs the loader's process attach
// and detach, on the controller's own stack and without scheduling points.
// Threads 1 and up run a scenario.
constexpr int ModelMaxThreads = 5;
constexpr int ModelMainThread = 0;
constexpr int ModelNoThread = -1;
// Events are numbered per thread, so that the same operations of different
// threads made in either order leave the same world behind.
constexpr int ModelEventsPerThread = 8;
constexpr int ModelMaxEvents = ModelMaxThreads * ModelEventsPerThread;
constexpr size_t ModelStackBytes = 128 * 1024;
// The index AllocateThreadSlot hands out; any value but TLS_OUT_OF_INDEXES.
constexpr uint32_t ModelSlotIndex = 7;

// The operation a thread will make when it next runs.
enum class ModelOp : uint8_t {
    Start,           // not yet started
    ResumeFromWait,  // woken in a wait; goes on with the wait's result
    CreateEvent,
    SignalEvent,
    WaitForEvent,
    ConsumeSignal,
    CloseEvent,
    AllocateSlot,
    GetSlot,
    SetSlot,
    FreeSlot,
    TryInitializeLock,
    DeleteLock,
    EnterLock,
    LeaveLock,
    ReadClock,
    End,  // finished
};

const char* ModelOpName(ModelOp op);

// True for operations that touch only the calling thread's own state (its
// slot value, the clock): they commute with every operation of every other
// thread.
bool ModelOpIsPrivate(ModelOp op);

// Where a model thread, or the controller, stopped. On x86-64 a switch saves
// the callee-saved registers on the stack and keeps only the stack pointer;
// elsewhere it is a ucontext (slower: each switch sets the signal mask).
struct ModelContext {
#if defined(__x86_64__)
    void* StackPointer;
#else
    ucontext_t Context;
#endif
};

enum class ModelThreadState : uint8_t { Unused, Ready, Blocked, Finished };

// How a blocked wait ended.
enum class ModelWake : uint8_t { None, Signal, Timeout, Apc, Failure };

struct ModelThread {
    ModelThreadState State;
    ModelOp Op;               // made when the thread next runs
    HANDLE OpEvent;           // its event operand, if any
    KernelLock* OpLock;       // its lock operand, if any
    uint32_t OpMilliseconds;  // and a wait's interval and alertable flag
    bool OpAlertable;

    // While Blocked (and until it resumes): the wait it is in.
    HANDLE WaitEvent;
    uint32_t WaitMilliseconds;
    bool WaitAlertable;
    bool WaitConsumes;  // ConsumeSignal, not WaitForEvent
    ModelWake Wake;

    void* SlotValue;
    ModelContext Context;
    unsigned char* Stack;
};

struct ModelEvent {
    bool Made = false;
    bool Open = false;
    bool Signalled = false;
    int Owner = ModelNoThread;  // the thread that made it
};

// What a KernelLock holds in this backend.
struct ModelLock {
    uint32_t State;  // one of the ModelLock* constants below
    int32_t Owner;   // ModelNoThread when free
};
constexpr uint32_t ModelLockUninitialized = 0;
constexpr uint32_t ModelLockLive = 0x4C4F434Bu;
constexpr uint32_t ModelLockDeleted = 0xDEADu;
static_assert(sizeof(ModelLock) <= KernelLockBytes, "ModelLock fits a KernelLock");
static_assert(alignof(ModelLock) <= KernelLockAlignment, "ModelLock fits a KernelLock");

ModelLock* ModelLockOf(KernelLock* lock);

struct ModelWorld {
    ModelThread Threads[ModelMaxThreads];
    int ThreadCount;  // main thread included
    int Current;      // the thread whose code is running
    ModelEvent Events[ModelMaxEvents];
    int EventsMade[ModelMaxThreads];
    bool SlotAllocated;
    // Set when an operation found the kernel misused; the thread that found it
    // is parked for good and the controller ends the schedule.
    bool Aborted;
    ModelContext ControllerContext;
};

extern ModelWorld World;

// What the controller supplies. Each is called on the model thread concerned.
struct ModelHooks {
    // Runs scenario thread `thread` from start to end (thread attach and
    // detach included).
    void (*ThreadBody)(int thread);
    // Whether this CreateAutoResetEvent fails.
    bool (*CreateFails)(int thread);
    // How an unsignalled wait with a zero interval ends: Timeout, Apc or
    // Failure.
    ModelWake (*PollOutcome)(int thread, bool alertable);
    // Runs the next user APC queued to `thread`, inside its alertable wait.
    void (*RunApc)(int thread);
    // Reports a misuse of the kernel found by an operation.
    void (*Misuse)(int thread, const char* what);
};

extern ModelHooks Hooks;

// A fresh world: no events, no slot, `scenarioThreads` threads ready at their
// start, the controller running as the main thread.
void ModelReset(int scenarioThreads);

// Controller: runs `thread` (Ready) until it reaches its next operation,
// blocks or ends, then returns with the main thread current again.
void ModelRun(int thread);

// The running model thread stops and the controller goes on; returns when the
// controller runs this thread again.
void ModelYieldToController();

// The running model thread ends where it stands, as ExitThread does: it is
// Finished and never runs again. Frames still on its stack stay as they are
// (until the next ModelReset) and are never returned to, so they must hold
// nothing that needs a destructor.
[[noreturn]] void ModelEndThread();

// Controller: ends the wait `thread` is blocked in, for `why`, and makes it
// Ready to resume.
void ModelWakeThread(int thread, ModelWake why);

// The event behind a handle, or null if the handle is no event of this world.
ModelEvent* ModelEventOf(HANDLE event);
int ModelEventIndex(HANDLE event);

// True if `address` lies on the stack of scenario thread `thread`.
bool ModelOnStackOf(int thread, const void* address);

#endif
