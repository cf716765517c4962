// SPDX-License-Identifier: MIT
// Stub backend: every kernel operation as a few instructions on one thread,
// for measuring the module's own work (bench/queue_walk). It is not shipped.
#include "kernel_services.h"

#include <cstdlib>

#include "stub_control.h"

void (*StubBlockedWaitHook)() = nullptr;

namespace {

// Aligned so that the low two bits of a handle are clear, as the logic expects.
struct alignas(4) StubEvent {
    bool Signalled;
};

constexpr uint32_t SlotCount = 4;
void* SlotValues[SlotCount];
bool SlotUsed[SlotCount];

StubEvent* AsEvent(HANDLE event)
{
    return static_cast<StubEvent*>(event);
}

bool* AsHeld(KernelLock* lock)
{
    return reinterpret_cast<bool*>(lock->Storage);
}

}  // namespace

HANDLE CreateAutoResetEvent()
{
    return new StubEvent{false};
}

void SignalEvent(HANDLE event)
{
    AsEvent(event)->Signalled = true;
}

uint32_t WaitForEvent(HANDLE event, uint32_t milliseconds, bool /*alertable*/)
{
    // A poll never blocks, so it never reaches the hook.
    if (!AsEvent(event)->Signalled && milliseconds != 0 && StubBlockedWaitHook != nullptr) {
        StubBlockedWaitHook();
    }
    if (AsEvent(event)->Signalled) {
        AsEvent(event)->Signalled = false;
        return WAIT_OBJECT_0;
    }
    return WAIT_TIMEOUT;
}

void ConsumeSignal(HANDLE event)
{
    if (!AsEvent(event)->Signalled) {
        std::abort();  // the logic promises that this never blocks
    }
    AsEvent(event)->Signalled = false;
}

void CloseEvent(HANDLE event)
{
    delete AsEvent(event);
}

uint32_t AllocateThreadSlot()
{
    for (uint32_t slot = 0; slot < SlotCount; ++slot) {
        if (!SlotUsed[slot]) {
            SlotUsed[slot] = true;
            SlotValues[slot] = nullptr;
            return slot;
        }
    }
    return TLS_OUT_OF_INDEXES;
}

void* GetThreadSlotValue(uint32_t slot)
{
    return SlotValues[slot];
}

void SetThreadSlotValue(uint32_t slot, void* value)
{
    SlotValues[slot] = value;
}

void FreeThreadSlot(uint32_t slot)
{
    SlotUsed[slot] = false;
}

bool TryInitializeLock(KernelLock* lock)
{
    *AsHeld(lock) = false;
    return true;
}

void DeleteLock(KernelLock* /*lock*/) {}

void EnterLock(KernelLock* lock)
{
    // One thread: entering a held lock would be the logic's fault.
    if (*AsHeld(lock)) {
        std::abort();
    }
    *AsHeld(lock) = true;
}

void LeaveLock(KernelLock* lock)
{
    *AsHeld(lock) = false;
}

uint64_t ReadSystemTime()
{
    return 0;
}
