// SPDX-License-Identifier: MIT
// Windows backend: every operation is one kernel32 call.
#include "kernel_services.h"

// The logic's copies of the kernel constants, taken before windows.h turns
// their names into macros, so that they can be checked against the real ones.
namespace LogicView {
constexpr uint32_t Infinite = INFINITE;
constexpr uint32_t WaitObject0 = WAIT_OBJECT_0;
constexpr uint32_t WaitIoCompletion = WAIT_IO_COMPLETION;
constexpr uint32_t WaitTimeout = WAIT_TIMEOUT;
constexpr uint32_t TlsOutOfIndexes = TLS_OUT_OF_INDEXES;
constexpr uint32_t ProcessDetach = DLL_PROCESS_DETACH;
constexpr uint32_t ProcessAttach = DLL_PROCESS_ATTACH;
constexpr uint32_t ThreadAttach = DLL_THREAD_ATTACH;
constexpr uint32_t ThreadDetach = DLL_THREAD_DETACH;
}  // namespace LogicView

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

static_assert(LogicView::Infinite == INFINITE, "INFINITE");
static_assert(LogicView::WaitObject0 == WAIT_OBJECT_0, "WAIT_OBJECT_0");
static_assert(LogicView::WaitIoCompletion == WAIT_IO_COMPLETION, "WAIT_IO_COMPLETION");
static_assert(LogicView::WaitTimeout == WAIT_TIMEOUT, "WAIT_TIMEOUT");
static_assert(LogicView::TlsOutOfIndexes == TLS_OUT_OF_INDEXES, "TLS_OUT_OF_INDEXES");
static_assert(LogicView::ProcessDetach == DLL_PROCESS_DETACH, "DLL_PROCESS_DETACH");
static_assert(LogicView::ProcessAttach == DLL_PROCESS_ATTACH, "DLL_PROCESS_ATTACH");
static_assert(LogicView::ThreadAttach == DLL_THREAD_ATTACH, "DLL_THREAD_ATTACH");
static_assert(LogicView::ThreadDetach == DLL_THREAD_DETACH, "DLL_THREAD_DETACH");
static_assert(sizeof(KernelLock) == sizeof(CRITICAL_SECTION), "KernelLock holds a CRITICAL_SECTION");
static_assert(alignof(KernelLock) == alignof(CRITICAL_SECTION), "KernelLock holds a CRITICAL_SECTION");

// The count's high-order bit: Windows 2000 makes the lock's event at once, so
// that EnterCriticalSection cannot raise later for want of it; XP and later
// ignore the bit.
constexpr DWORD PreallocateLockEvent = 0x80000000u;

// How many times a thread that meets the lock held tries it again before it
// sleeps (ignored on a single processor): none, chosen by measurement against
// larger counts; the figures and the rule that chose are in
// bench/results/spin-count.md (`make bench-spin-count`). So the lock sleeps at
// once, and the count carries the high-order bit alone.
#ifndef TESMO_LOCK_SPIN_COUNT
// Set only for the benchmark's copies of the module, which differ in it alone.
#define TESMO_LOCK_SPIN_COUNT 0
#endif
constexpr DWORD LockSpinCount = TESMO_LOCK_SPIN_COUNT;
static_assert((LockSpinCount & PreallocateLockEvent) == 0, "the spin count leaves the high-order bit alone");

static CRITICAL_SECTION* AsCriticalSection(KernelLock* lock)
{
    return reinterpret_cast<CRITICAL_SECTION*>(lock->Storage);
}

HANDLE CreateAutoResetEvent()
{
    return CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void SignalEvent(HANDLE event)
{
    SetEvent(event);
}

uint32_t WaitForEvent(HANDLE event, uint32_t milliseconds, bool alertable)
{
    return WaitForSingleObjectEx(event, milliseconds, alertable ? TRUE : FALSE);
}

void ConsumeSignal(HANDLE event)
{
    WaitForSingleObject(event, INFINITE);
}

void CloseEvent(HANDLE event)
{
    CloseHandle(event);
}

uint32_t AllocateThreadSlot()
{
    return TlsAlloc();
}

void* GetThreadSlotValue(uint32_t slot)
{
    return TlsGetValue(slot);
}

void SetThreadSlotValue(uint32_t slot, void* value)
{
    TlsSetValue(slot, value);
}

void FreeThreadSlot(uint32_t slot)
{
    TlsFree(slot);
}

bool TryInitializeLock(KernelLock* lock)
{
    // Unlike InitializeCriticalSection, which raises when memory is short on
    // NT 4.0, 2000 and XP, this reports it. Present from NT 4.0 SP3.
    return InitializeCriticalSectionAndSpinCount(AsCriticalSection(lock), PreallocateLockEvent | LockSpinCount) != 0;
}

void DeleteLock(KernelLock* lock)
{
    DeleteCriticalSection(AsCriticalSection(lock));
}

void EnterLock(KernelLock* lock)
{
    EnterCriticalSection(AsCriticalSection(lock));
}

void LeaveLock(KernelLock* lock)
{
    LeaveCriticalSection(AsCriticalSection(lock));
}

uint64_t ReadSystemTime()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Assembled from its halves: a FILETIME is only 4-byte aligned.
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
