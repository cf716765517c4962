// SPDX-License-Identifier: MIT
// Windows implementation of the kernel faults: between StartKernelFaults and
// StopKernelFaults, tesmo.dll's own import-address-table entries for
// CreateEventW, WaitForSingleObjectEx and CloseHandle point to the doubles
// below, which pass through to the kernel unless the calling thread has set
// a fault. A fresh load (LoadFreshModule) is of a copy of tesmo.dll, whose
// entries for TlsAlloc, TlsFree, InitializeCriticalSectionAndSpinCount and
// DeleteCriticalSection are pointed to doubles as the loader maps it, before
// its process attach runs.
#include "kernel_faults.h"

#include "import_slots_windows.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace test_support {

namespace {

// One import of tesmo.dll and what it held before it was replaced.
struct ImportPatch {
    const char* Name;
    void* Replacement;
    void** Slot;
    void* Original;
};

HANDLE WINAPI CreateEventDouble(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
DWORD WINAPI WaitDouble(HANDLE, DWORD, BOOL);
BOOL WINAPI CloseHandleDouble(HANDLE);

ImportPatch Patches[] = {
    {"CreateEventW", reinterpret_cast<void*>(&CreateEventDouble), nullptr, nullptr},
    {"WaitForSingleObjectEx", reinterpret_cast<void*>(&WaitDouble), nullptr, nullptr},
    {"CloseHandle", reinterpret_cast<void*>(&CloseHandleDouble), nullptr, nullptr},
};
ImportPatch& CreateEventPatch = Patches[0];
ImportPatch& WaitPatch = Patches[1];
ImportPatch& CloseHandlePatch = Patches[2];

using CreateEventCall = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
using WaitCall = DWORD(WINAPI*)(HANDLE, DWORD, BOOL);
using CloseHandleCall = BOOL(WINAPI*)(HANDLE);

// The calling thread's faults and hook, and what it has made.
thread_local uint32_t FailingEventCreations;
thread_local uint32_t ForcedWaits;
thread_local uint32_t ForcedWaitResult;
thread_local const std::function<void(uint32_t)>* WaitHook;
thread_local EventRecord Events;

std::atomic<int64_t> EventBalance{0};

HANDLE WINAPI CreateEventDouble(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    ++Events.Tried;
    if (FailingEventCreations != 0) {
        --FailingEventCreations;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const HANDLE event = reinterpret_cast<CreateEventCall>(CreateEventPatch.Original)(security, manualReset,
                                                                                      initialState, name);
    if (event != nullptr) {
        ++Events.Made;
        Events.LastMade = event;
        ++EventBalance;
    }
    return event;
}

DWORD WINAPI WaitDouble(HANDLE event, DWORD milliseconds, BOOL alertable)
{
    DWORD result;
    if (ForcedWaits != 0) {
        --ForcedWaits;
        result = ForcedWaitResult;
    } else {
        result = reinterpret_cast<WaitCall>(WaitPatch.Original)(event, milliseconds, alertable);
    }
    if (WaitHook != nullptr) {
        (*WaitHook)(result);
    }
    return result;
}

BOOL WINAPI CloseHandleDouble(HANDLE handle)
{
    const BOOL closed = reinterpret_cast<CloseHandleCall>(CloseHandlePatch.Original)(handle);
    if (closed) {
        --EventBalance;
    }
    return closed;
}

void Restore()
{
    for (ImportPatch& patch : Patches) {
        if (patch.Slot != nullptr) {
            WriteSlot(patch.Slot, patch.Original);
            patch.Slot = nullptr;
        }
    }
}

// --- A fresh load -----------------------------------------------------------

thread_local uint32_t FailingSlotAllocations;
thread_local uint32_t FailingLockCreations;

// What the fresh copy has done; it runs on the thread that loads it alone.
LoadRecord Fresh;
const void* FreshLock;  // the lock the copy made, if any

using TlsAllocCall = DWORD(WINAPI*)();
using TlsFreeCall = BOOL(WINAPI*)(DWORD);
using InitializeLockCall = BOOL(WINAPI*)(LPCRITICAL_SECTION, DWORD);
using DeleteLockCall = void(WINAPI*)(LPCRITICAL_SECTION);

void* Kernel32Function(const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name));
}

DWORD WINAPI TlsAllocDouble()
{
    if (FailingSlotAllocations != 0) {
        --FailingSlotAllocations;
        SetLastError(ERROR_NO_MORE_ITEMS);
        return TLS_OUT_OF_INDEXES;
    }
    const DWORD slot = reinterpret_cast<TlsAllocCall>(Kernel32Function("TlsAlloc"))();
    if (slot != TLS_OUT_OF_INDEXES) {
        ++Fresh.SlotsKept;
    }
    return slot;
}

BOOL WINAPI TlsFreeDouble(DWORD slot)
{
    const BOOL freed = reinterpret_cast<TlsFreeCall>(Kernel32Function("TlsFree"))(slot);
    if (freed) {
        --Fresh.SlotsKept;
    }
    return freed;
}

BOOL WINAPI InitializeLockDouble(LPCRITICAL_SECTION lock, DWORD spinCount)
{
    if (FailingLockCreations != 0) {
        --FailingLockCreations;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    const BOOL made = reinterpret_cast<InitializeLockCall>(Kernel32Function("InitializeCriticalSectionAndSpinCount"))(
        lock, spinCount);
    if (made) {
        ++Fresh.LocksKept;
        FreshLock = lock;
    }
    return made;
}

// A lock that was never made is counted, not passed on.
void WINAPI DeleteLockDouble(LPCRITICAL_SECTION lock)
{
    --Fresh.LocksKept;
    if (lock == FreshLock) {
        FreshLock = nullptr;
        reinterpret_cast<DeleteLockCall>(Kernel32Function("DeleteCriticalSection"))(lock);
    }
}

struct FreshPatch {
    const char* Name;
    void* Replacement;
};

const FreshPatch FreshPatches[] = {
    {"TlsAlloc", reinterpret_cast<void*>(&TlsAllocDouble)},
    {"TlsFree", reinterpret_cast<void*>(&TlsFreeDouble)},
    {"InitializeCriticalSectionAndSpinCount", reinterpret_cast<void*>(&InitializeLockDouble)},
    {"DeleteCriticalSection", reinterpret_cast<void*>(&DeleteLockDouble)},
};

// The loader's notice of a module mapped (ntdll's LdrRegisterDllNotification,
// reason 1), given once its imports are bound and before its entry point
// runs: the patches made then are what its process attach calls.
struct CountedString {
    USHORT Length;  // in bytes
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct LoadedNotice {
    ULONG Flags;
    const CountedString* FullName;
    const CountedString* BaseName;
    void* Base;
    ULONG Size;
};
constexpr ULONG ModuleLoadedReason = 1;
using NoticeFunction = void(CALLBACK*)(ULONG reason, const LoadedNotice* notice, void* context);
using RegisterNoticeCall = LONG(NTAPI*)(ULONG flags, NoticeFunction function, void* context, void** cookie);
using UnregisterNoticeCall = LONG(NTAPI*)(void* cookie);

// The copy's file name, and whether its imports were all patched.
wchar_t FreshName[64];
bool FreshPatched;

void CALLBACK OnModuleLoaded(ULONG reason, const LoadedNotice* notice, void*)
{
    const size_t length = notice->BaseName->Length / sizeof(wchar_t);
    if (reason != ModuleLoadedReason || length != std::wcslen(FreshName) ||
        _wcsnicmp(notice->BaseName->Buffer, FreshName, length) != 0) {
        return;
    }
    FreshPatched = true;
    for (const FreshPatch& patch : FreshPatches) {
        void** slot = FindImportSlot(static_cast<HMODULE>(notice->Base), "kernel32.dll", patch.Name);
        if (slot == nullptr) {
            FreshPatched = false;
            continue;
        }
        WriteSlot(slot, patch.Replacement);
    }
}

void ClearThisThread()
{
    FailingEventCreations = 0;
    ForcedWaits = 0;
    FailingSlotAllocations = 0;
    FailingLockCreations = 0;
}

}  // namespace

bool StartKernelFaults()
{
    const HMODULE module = GetModuleHandleW(L"tesmo.dll");
    if (module == nullptr) {
        return false;
    }
    for (ImportPatch& patch : Patches) {
        void** slot = FindImportSlot(module, "kernel32.dll", patch.Name);
        if (slot == nullptr) {
            Restore();
            return false;
        }
        patch.Original = *slot;
        patch.Slot = slot;
        WriteSlot(slot, patch.Replacement);
    }
    ClearThisThread();
    return true;
}

void StopKernelFaults()
{
    ClearThisThread();
    Restore();
}

void FailEventCreations(uint32_t count)
{
    FailingEventCreations = count;
}

void ForceWaitResults(uint32_t count, uint32_t result)
{
    ForcedWaits = count;
    ForcedWaitResult = result;
}

void FailSlotAllocations(uint32_t count)
{
    FailingSlotAllocations = count;
}

void FailLockCreations(uint32_t count)
{
    FailingLockCreations = count;
}

LoadRecord LoadFreshModule()
{
    wchar_t original[MAX_PATH];
    wchar_t copy[MAX_PATH];
    const DWORD originalLength = GetModuleFileNameW(GetModuleHandleW(L"tesmo.dll"), original, MAX_PATH);
    const DWORD folderLength = GetTempPathW(MAX_PATH, copy);
    std::swprintf(FreshName, sizeof FreshName / sizeof *FreshName, L"tesmo-fresh-%lu.dll", GetCurrentProcessId());
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto registerNotice = reinterpret_cast<RegisterNoticeCall>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrRegisterDllNotification")));
    const auto unregisterNotice = reinterpret_cast<UnregisterNoticeCall>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnregisterDllNotification")));
    if (originalLength == 0 || originalLength == MAX_PATH || folderLength == 0 ||
        folderLength + std::wcslen(FreshName) >= MAX_PATH || registerNotice == nullptr || unregisterNotice == nullptr) {
        std::abort();
    }
    std::wcscat(copy, FreshName);
    if (!CopyFileW(original, copy, FALSE)) {
        std::abort();
    }

    Fresh = LoadRecord{};
    FreshLock = nullptr;
    FreshPatched = false;
    void* cookie = nullptr;
    if (registerNotice(0, OnModuleLoaded, nullptr, &cookie) != 0) {
        std::abort();
    }
    const HMODULE module = LoadLibraryW(copy);
    Fresh.Loaded = module != nullptr;
    if (module != nullptr) {
        FreeLibrary(module);
    }
    unregisterNotice(cookie);
    DeleteFileW(copy);
    if (!FreshPatched) {
        // The copy was not seen, or does not import what the doubles stand
        // for: nothing it did was counted.
        std::fprintf(stderr, "LoadFreshModule: the copy's imports could not be patched\n");
        std::abort();
    }
    return Fresh;
}

OnWaitReturn::OnWaitReturn(std::function<void(uint32_t)> hook) : hook_(std::move(hook))
{
    WaitHook = &hook_;
}

OnWaitReturn::~OnWaitReturn()
{
    WaitHook = nullptr;
}

EventRecord ThreadEvents()
{
    return Events;
}

int64_t ModuleEventBalance()
{
    return EventBalance.load();
}

bool CloseKeyedEvent(HANDLE handle)
{
    if (!CloseHandle(handle)) {
        return false;
    }
    --EventBalance;
    return true;
}

}  // namespace test_support
