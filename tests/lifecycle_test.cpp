// Loading and unloading the module: this program does not import it, so it
// can load it at will, and make the load fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_support.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using namespace test_support;

namespace {

using RendezvousCall = NTSTATUS(NTAPI*)(HANDLE, PVOID, BOOLEAN, PLARGE_INTEGER);

// Takes every thread-local slot that is left, and gives them back.
class SlotHoard {
public:
    void TakeAll()
    {
        for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) {
            slots_.push_back(slot);
        }
    }
    void GiveBackOne()
    {
        TlsFree(slots_.back());
        slots_.pop_back();
    }
    size_t Held() const { return slots_.size(); }
    ~SlotHoard()
    {
        for (DWORD slot : slots_) {
            TlsFree(slot);
        }
    }

private:
    std::vector<DWORD> slots_;
};

// A poll on a fresh key through the loaded module: STATUS_TIMEOUT if it works.
NTSTATUS PollThrough(HMODULE module)
{
    auto wait = reinterpret_cast<RendezvousCall>(reinterpret_cast<void*>(GetProcAddress(module, "NtWaitForKeyedEvent")));
    if (wait == nullptr) {
        return -1;
    }
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    return wait(nullptr, reinterpret_cast<PVOID>(0xB000), FALSE, &poll);
}

TEST(Lifecycle, TheLoadIsRefusedWhileNoThreadLocalSlotIsLeft)
{
    ASSERT_EQ(GetModuleHandleW(L"tesmo.dll"), nullptr) << "this program must not import the module";

    // Results are kept in locals until the slots are back: the test framework
    // may want a slot of its own.
    HMODULE refused = nullptr;
    DWORD refusedError = 0;
    bool slotLeftAfterRefusal = true;
    HMODULE loaded = nullptr;
    bool slotLeftWhileLoaded = true;
    bool slotBackAfterUnload = false;
    NTSTATUS poll = -1;
    {
        SlotHoard hoard;
        hoard.TakeAll();
        ASSERT_GT(hoard.Held(), 0u);

        refused = LoadLibraryW(L"tesmo.dll");
        refusedError = GetLastError();
        // The refused attach took no slot: there is still none to take.
        DWORD probe = TlsAlloc();
        slotLeftAfterRefusal = probe != TLS_OUT_OF_INDEXES;
        if (slotLeftAfterRefusal) {
            TlsFree(probe);
        }

        hoard.GiveBackOne();
        loaded = LoadLibraryW(L"tesmo.dll");
        probe = TlsAlloc();
        slotLeftWhileLoaded = probe != TLS_OUT_OF_INDEXES;
        if (slotLeftWhileLoaded) {
            TlsFree(probe);
        }
        if (loaded != nullptr) {
            poll = PollThrough(loaded);
            FreeLibrary(loaded);
        }
        // Unloading gave the module's slot back.
        probe = TlsAlloc();
        slotBackAfterUnload = probe != TLS_OUT_OF_INDEXES;
        if (slotBackAfterUnload) {
            TlsFree(probe);
        }
    }

    EXPECT_EQ(refused, nullptr) << "the module loaded without a slot for its wake events";
    EXPECT_NE(refusedError, 0u);
    EXPECT_FALSE(slotLeftAfterRefusal);
    ASSERT_NE(loaded, nullptr) << "error " << GetLastError();
    EXPECT_FALSE(slotLeftWhileLoaded) << "the loaded module holds the one free slot";
    EXPECT_EQ(poll, kTimeout);
    EXPECT_TRUE(slotBackAfterUnload) << "unloading must free the module's slot";
}

TEST(Lifecycle, RepeatedLoadsAndUnloadsLeakNoSlot)
{
    for (int cycle = 0; cycle < 200; ++cycle) {
        HMODULE module = LoadLibraryW(L"tesmo.dll");
        ASSERT_NE(module, nullptr) << "cycle " << cycle;
        ASSERT_EQ(PollThrough(module), kTimeout) << "cycle " << cycle;
        ASSERT_TRUE(FreeLibrary(module));
    }
    ASSERT_EQ(GetModuleHandleW(L"tesmo.dll"), nullptr);

    SlotHoard hoard;
    hoard.TakeAll();
    const size_t free = hoard.Held();
    hoard.GiveBackOne();
    HMODULE module = LoadLibraryW(L"tesmo.dll");
    ASSERT_NE(module, nullptr) << "a slot leaked across load cycles: " << free << " were free";
    FreeLibrary(module);
}

}  // namespace
