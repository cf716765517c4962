// SPDX-License-Identifier: MIT
// Windows implementation of the kernel faults: between StartKernelFaults and
// StopKernelFaults, tesmo.dll's own import-address-table entries for
// CreateEventW, WaitForSingleObjectEx and CloseHandle point to the doubles
// below, which pass through to the kernel unless the calling thread has set
// a fault.
#include "kernel_faults.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace test_support {

namespace {

// The import-address-table entry through which module calls dll!name, or
// null. Found by name through the import lookup table, which the loader
// leaves as it is; the address table beside it holds the resolved addresses.
void** FindImportSlot(HMODULE module, const char* dll, const char* name)
{
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<const char*>(base + descriptor->Name), dll) != 0 ||
            descriptor->OriginalFirstThunk == 0) {
            continue;
        }
        auto* lookup = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* address = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++address) {
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0) {
                return reinterpret_cast<void**>(&address->u1.Function);
            }
        }
    }
    return nullptr;
}

void WriteSlot(void** slot, void* value)
{
    DWORD protection = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
        std::abort();
    }
    InterlockedExchangePointer(slot, value);
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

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
    const HANDLE event =
        reinterpret_cast<CreateEventCall>(CreateEventPatch.Original)(security, manualReset, initialState, name);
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

void ClearThisThread()
{
    FailingEventCreations = 0;
    ForcedWaits = 0;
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
