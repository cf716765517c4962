/* SPDX-License-Identifier: MIT */
// Test-only controls of the POSIX kernel services backend: what a test needs
// beside the operations of kernel_services.h to drive the module's logic on a
// host, and to make the kernel misbehave on demand. Nothing here exists in the
// Windows build.
//
// Faults and hooks belong to the calling thread: a test sets them on the
// thread whose calls it means to disturb, and other threads are untouched.
// The clock is process-wide, as the system time is.
//
// Checks made as the backend runs (each stops the process with a message on
// stderr, naming the broken rule):
//  - a thread that holds a lock waits on an event that is not signalled (the
//    only wait allowed under a lock consumes a wake-up already given);
//  - a thread enters a lock it holds, leaves or deletes a lock it does not
//    hold, or ends while holding one;
//  - an operation is given something that is not an open event, an allocated
//    thread slot or an initialized lock;
//  - an event is closed while a thread waits on it.
#ifndef TESMO_KERNEL_CONTROL_H
#define TESMO_KERNEL_CONTROL_H

#include <stddef.h>
#include <stdint.h>

namespace kernel_control {

// --- The loader -------------------------------------------------------------

// Loads the module: delivers DLL_PROCESS_ATTACH to DllMain on the calling
// thread. If DllMain refuses, delivers DLL_PROCESS_DETACH at once and returns
// false; the module is then not loaded. The module must not be loaded already.
// While it is loaded, every thread that has used a kernel service gets
// DLL_THREAD_DETACH on that thread as it ends (the main thread, which ends
// with the process, gets none). DLL_THREAD_ATTACH, on which the module does
// nothing, is not delivered. Notifications are delivered one at a time.
bool LoadModule();

// LoadModule for a program that runs with the module loaded from start to end,
// as a Windows program that imports the DLL does: a refused load stops the
// process with a message.
void LoadModuleForProgram();

// Delivers DLL_PROCESS_DETACH on the calling thread. The module must be loaded.
void UnloadModule();

bool ModuleLoaded();

// --- Threads and user APCs ---------------------------------------------------

struct KernelThread;

// Starts a thread running body(context) on a stack of stackBytes (0: the
// system's default) and returns once it runs. The thread must be joined with
// JoinThread.
KernelThread* StartThread(void (*body)(void*), void* context, size_t stackBytes = 0);

// Waits up to milliseconds (INFINITE: no limit) for the thread to end. True if
// it has: it is then fully gone (its thread detach delivered) and freed. False
// if it still runs; it stays the caller's to join.
bool JoinThread(KernelThread* thread, uint32_t milliseconds);

// Queues routine(context) to the thread as a user APC: it runs on that thread
// inside its next alertable wait (or the one it is in), which then returns
// WAIT_IO_COMPLETION. The thread must not have ended.
void QueueUserApc(KernelThread* thread, void (*routine)(void*), void* context);

// Ends the calling thread where it stands, as ExitThread does: delivers its
// DLL_THREAD_DETACH on it at once, deeper in its stack, while every frame of
// the thread is still live; then abandons those frames (no code of theirs runs
// again and no destructor of theirs runs, so they must hold nothing that needs
// one) and ends the thread, which JoinThread then sees gone. APCs queued to it
// and not yet run are dropped. Callable from a user APC, inside whatever wait
// it interrupted; that wait is abandoned with the rest. Only on a thread made
// by StartThread, holding no lock.
[[noreturn]] void EndThisThread();

// --- Faults, for the calling thread ------------------------------------------

// The next count event creations on this thread fail (return null).
void FailEventCreations(uint32_t count);

// The next count thread-slot allocations on this thread return
// TLS_OUT_OF_INDEXES.
void FailSlotAllocations(uint32_t count);

// The next count lock creations (TryInitializeLock) on this thread
// fail, as a kernel out of memory does.
void FailLockCreations(uint32_t count);

// The next count waits (WaitForEvent) on this thread return result at once,
// without looking at the event or running APCs; the checks above still apply.
void ForceWaitResults(uint32_t count, uint32_t result);

// --- Hooks, for the calling thread -------------------------------------------

// Runs hook(result, context) at the end of every WaitForEvent on this thread,
// after the wait has ended with result and its APCs have run, just before the
// result goes back to the caller. Null removes it.
using WaitReturnHook = void (*)(uint32_t result, void* context);
void SetWaitReturnHook(WaitReturnHook hook, void* context);

// Runs hook(context) each time this thread has left a lock, once the lock is
// free for others. Null removes it.
using LeaveLockHook = void (*)(void* context);
void SetLeaveLockHook(LeaveLockHook hook, void* context);

// Runs hook(context) each time this thread has entered a lock, while it holds
// it: a hook that waits keeps the lock held for as long. Also on the thread's
// detach, as it ends. Null removes it.
using EnterLockHook = void (*)(void* context);
void SetEnterLockHook(EnterLockHook hook, void* context);

// --- Observations ------------------------------------------------------------

struct WaitRecord {
    uint32_t Count;         // WaitForEvent calls made by this thread
    uint32_t Milliseconds;  // the interval the last one was given
    bool Alertable;         // and its alertable flag
};

// The calling thread's waits so far.
WaitRecord ThreadWaits();

struct EventRecord {
    uint32_t Tried;  // CreateAutoResetEvent calls made by this thread, failed ones included
    uint32_t Made;   // of those, the ones that gave an event
    void* LastMade;  // the event the last of those gave
};

// The calling thread's event creations so far.
EventRecord ThreadEvents();

// Events made and not yet closed, thread slots allocated and not yet freed,
// locks initialized and not yet deleted; process-wide.
struct Census {
    size_t OpenEvents;
    size_t AllocatedSlots;
    size_t InitializedLocks;
};
Census TakeCensus();

inline bool operator==(const Census& a, const Census& b)
{
    return a.OpenEvents == b.OpenEvents && a.AllocatedSlots == b.AllocatedSlots &&
           a.InitializedLocks == b.InitializedLocks;
}

// How many thread slots exist in all.
uint32_t SlotCapacity();

// --- The clock ---------------------------------------------------------------

// From now on the system time reads units (100-ns units since 1601-01-01 UTC)
// and stands still there, until RunRealClock.
void SetSystemTime(uint64_t units);

// Back to the real-time clock.
void RunRealClock();

}  // namespace kernel_control

#endif
