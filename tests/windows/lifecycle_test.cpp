// SPDX-License-Identifier: MIT
// Loading and unloading the module: this program does not import it, so it
// can load it at will, and make the load fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "handle_census.h"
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

template <typename Function>
Function Export(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A wait on this thread and a release on a thread of its own, which ends
// while the module is still loaded; both without limit. True if both pair.
bool RendezvousThrough(HMODULE module, uintptr_t key)
{
    const auto wait = Export<RendezvousCall>(module, "NtWaitForKeyedEvent");
    const auto release = Export<RendezvousCall>(module, "NtReleaseKeyedEvent");
    if (wait == nullptr || release == nullptr) {
        return false;
    }
    NTSTATUS released = -1;
    TestThread* releaser =
        StartThread([&] { released = release(nullptr, reinterpret_cast<PVOID>(key), FALSE, nullptr); });
    const NTSTATUS waited = wait(nullptr, reinterpret_cast<PVOID>(key), FALSE, nullptr);
    JoinThread(releaser);
    return waited == kSuccess && released == kSuccess;
}

size_t CountFreeSlots()
{
    SlotHoard hoard;
    hoard.TakeAll();
    return hoard.Held();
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

TEST(Lifecycle, RepeatedLoadsAndUnloadsLeakNoSlotAndNoHandle)
{
    using MakeCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG);
    constexpr int kCycles = 2000;
    const size_t freeSlotsBefore = CountFreeSlots();
    const std::set<uintptr_t> handlesBefore = OpenHandles();

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        HMODULE module = LoadLibraryW(L"tesmo.dll");
        ASSERT_NE(module, nullptr) << "cycle " << cycle;
        ASSERT_EQ(PollThrough(module), kTimeout) << "cycle " << cycle;
        // This thread's wake event goes at the unload, and now and then
        // another thread's at its end; a keyed-event handle stays, for the
        // caller to close.
        if (cycle % 10 == 0) {
            ASSERT_TRUE(RendezvousThrough(module, 0xB100)) << "cycle " << cycle;
        }
        HANDLE keyedEvent = nullptr;
        const auto create = Export<MakeCall>(module, "NtCreateKeyedEvent");
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(create(&keyedEvent, 0, nullptr, 0), kSuccess) << "cycle " << cycle;
        ASSERT_TRUE(FreeLibrary(module));
        ASSERT_TRUE(IsOpenHandle(keyedEvent)) << "the unload closed a caller's handle, cycle " << cycle;
        ASSERT_TRUE(CloseHandle(keyedEvent));
    }
    ASSERT_EQ(GetModuleHandleW(L"tesmo.dll"), nullptr);

    EXPECT_EQ(CountFreeSlots(), freeSlotsBefore) << "thread-local slots leaked across " << kCycles << " cycles";
    const std::vector<uintptr_t> leaked = HandlesAdded(handlesBefore, OpenHandles());
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " handles leaked across " << kCycles << " cycles";

    SlotHoard hoard;
    hoard.TakeAll();
    const size_t free = hoard.Held();
    hoard.GiveBackOne();
    HMODULE module = LoadLibraryW(L"tesmo.dll");
    ASSERT_NE(module, nullptr) << "a slot leaked across load cycles: " << free << " were free";
    FreeLibrary(module);
}

// What a child process started with this flag checks, one bit each; it exits
// with the bits of the checks that failed.
constexpr char kLoadRefusalChildFlag[] = "--load-refusal-child";

struct ChildCheck {
    DWORD Bit;
    const char* Failure;
};

constexpr ChildCheck kChildChecks[] = {
    {0x01, "there was no thread-local slot to take"},
    {0x02, "the module loaded without a slot for its wake events"},
    {0x04, "the refused load left the module mapped"},
    {0x08, "the refused load freed a slot that was not its own"},
    {0x10, "the module did not load once a slot was free"},
    {0x20, "the loaded module does not hold the one free slot"},
    {0x40, "two threads did not meet through the loaded module"},
    {0x80, "unloading did not free the module's slot"},
};

// In a process of its own, fresh and with no test framework running: takes
// every slot, tries the load, frees one slot and loads again.
DWORD RunLoadRefusalChild()
{
    DWORD failed = 0;
    SlotHoard hoard;
    hoard.TakeAll();
    if (hoard.Held() == 0) {
        return 0x01;
    }
    HMODULE refused = LoadLibraryW(L"tesmo.dll");
    if (refused != nullptr) {
        failed |= 0x02;
        FreeLibrary(refused);
    }
    if (GetModuleHandleW(L"tesmo.dll") != nullptr) {
        failed |= 0x04;
    }
    if (CountFreeSlots() != 0) {
        failed |= 0x08;
    }

    hoard.GiveBackOne();
    HMODULE module = LoadLibraryW(L"tesmo.dll");
    if (module == nullptr) {
        return failed | 0x10;
    }
    if (CountFreeSlots() != 0) {
        failed |= 0x20;
    }
    if (PollThrough(module) != kTimeout || !RendezvousThrough(module, 0xB200)) {
        failed |= 0x40;
    }
    FreeLibrary(module);
    if (CountFreeSlots() != 1) {
        failed |= 0x80;
    }
    return failed;
}

// The same refusal as above, in a process where nothing else has taken or
// will take slots between the steps.
TEST(Lifecycle, AFreshProcessWithNoSlotLeftCannotLoadTheModuleUntilOneIsFreed)
{
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" ";
    for (const char* c = kLoadRefusalChildFlag; *c != 0; ++c) {
        commandLine += static_cast<wchar_t>(*c);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(self, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        << "error " << GetLastError();
    const DWORD waited = WaitForSingleObject(child.hProcess, 60000);
    DWORD exitCode = 0xFFFFFFFF;
    GetExitCodeProcess(child.hProcess, &exitCode);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 0xFFFFFFFF);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the child process did not end";

    constexpr DWORD kAllChecks = 0xFF;
    ASSERT_EQ(exitCode & ~kAllChecks, 0u) << "the child process ended abnormally: 0x" << std::hex << exitCode;
    for (const ChildCheck& check : kChildChecks) {
        EXPECT_EQ(exitCode & check.Bit, 0u) << check.Failure;
    }
}

}  // namespace

// The test program is also the child process above, when given its flag.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], kLoadRefusalChildFlag) == 0) {
        return static_cast<int>(RunLoadRefusalChild());
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
