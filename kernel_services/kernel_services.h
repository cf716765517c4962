/* SPDX-License-Identifier: MIT */
// The module's only door to the operating system.
//
// Each function here is one kernel operation, named for what the rendezvous
// logic needs of it; its comment names the kernel32 call behind it on Windows
// and states the effect the logic relies on. A backend is a directory beside
// this header that implements every function below and supplies
// kernel_backend.h (the sizes of its kernel objects). The build picks the
// backend in one place; nothing under keyed_event/ knows which one it got.
//
// None of these functions reports through errno, last-error or exceptions:
// the results below are the whole contract.
#ifndef TESMO_KERNEL_SERVICES_H
#define TESMO_KERNEL_SERVICES_H

#include <stdint.h>

#include "kernel_backend.h"

// An event handle. Null means "none". Handles of events that this layer
// creates have their two low bits clear (true of every Windows kernel
// handle), so a value with bit 0 set is never one: the logic keeps such
// marked values, which are not handles, where it otherwise keeps a handle.
typedef void* HANDLE;

// Storage for the module's one lock. Its layout belongs to the backend.
struct KernelLock {
    alignas(KernelLockAlignment) unsigned char Storage[KernelLockBytes];
};

// The kernel's own constants, with their kernel names and values.
constexpr uint32_t INFINITE = 0xFFFFFFFFu;
constexpr uint32_t WAIT_OBJECT_0 = 0x00000000u;
constexpr uint32_t WAIT_IO_COMPLETION = 0x000000C0u;
constexpr uint32_t WAIT_TIMEOUT = 0x00000102u;
constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

constexpr uint32_t DLL_PROCESS_DETACH = 0;
constexpr uint32_t DLL_PROCESS_ATTACH = 1;
constexpr uint32_t DLL_THREAD_ATTACH = 2;
constexpr uint32_t DLL_THREAD_DETACH = 3;

// CreateEventW(no security, auto-reset, non-signalled, no name).
// Returns a new event, or null if none can be made. Does not block.
HANDLE CreateAutoResetEvent();

// SetEvent. The event becomes signalled, so that exactly one later wait on
// it succeeds. Does not block; its result is of no use to the caller.
void SignalEvent(HANDLE event);

// WaitForSingleObjectEx. Blocks for at most `milliseconds` (INFINITE: no
// limit; 0: a poll). Returns WAIT_OBJECT_0 when signalled (which resets the
// event), WAIT_TIMEOUT when the interval ran out, WAIT_IO_COMPLETION when an
// alertable wait was ended by a user APC, anything else on failure. With
// `alertable` set, user APCs queued to the thread run inside this call.
uint32_t WaitForEvent(HANDLE event, uint32_t milliseconds, bool alertable);

// WaitForSingleObject(event, INFINITE). Returns once the event is signalled,
// resetting it. The caller uses it only on an event already signalled, so it
// does not block; its result is not reported.
void ConsumeSignal(HANDLE event);

// CloseHandle. The handle is released; the result is not reported.
void CloseEvent(HANDLE event);

// TlsAlloc, TlsGetValue, TlsSetValue, TlsFree: a process-wide index whose
// value is per thread and null until set. AllocateThreadSlot returns
// TLS_OUT_OF_INDEXES when no index is left. None of them blocks.
uint32_t AllocateThreadSlot();
void* GetThreadSlotValue(uint32_t slot);
void SetThreadSlotValue(uint32_t slot, void* value);
void FreeThreadSlot(uint32_t slot);

// InitializeCriticalSectionAndSpinCount, DeleteCriticalSection,
// EnterCriticalSection, LeaveCriticalSection.
//
// TryInitializeLock makes the lock, with all it will ever need: once made,
// entering it cannot fail for want of memory (Windows 2000 makes the lock's
// event now rather than at its first contention). A thread that meets it held
// may spin a while before it sleeps, as the backend chooses. Returns true if
// the lock was made, false if the kernel could not make it (no memory); a
// lock not made must not be entered, left or deleted. Does not raise and
// does not block.
//
// Enter blocks until the calling thread owns the lock; a thread must not
// enter a lock it already owns.
bool TryInitializeLock(KernelLock* lock);
void DeleteLock(KernelLock* lock);
void EnterLock(KernelLock* lock);
void LeaveLock(KernelLock* lock);

// GetSystemTimeAsFileTime: the current UTC time in 100-ns units since
// 1601-01-01.
uint64_t ReadSystemTime();

#endif
