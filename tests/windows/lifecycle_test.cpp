// SPDX-License-Identifier: MIT
// Loading and unloading the module: this program does not import it, so it
// can load it at will, and make the load fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "child_process_windows.h"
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
    auto wait = reinterpret_cast<RendezvousCall>(
        reinterpret_cast<void*>(GetProcAddress(module, "NtWaitForKeyedEvent")));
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
    TestThread* releaser = StartThread(
        [&] { released = release(nullptr, reinterpret_cast<PVOID>(key), FALSE, nullptr); });
    const NTSTATUS waited = wait(nullptr, reinterpret_cast<PVOID>(key), FALSE, nullptr);
    JoinThread(releaser);
    return waited == StatusSuccess && released == StatusSuccess;
}

size_t CountFreeSlots()
{
    SlotHoard hoard;
    hoard.TakeAll();
    return hoard.Held();
}

// What a load showed while no thread-local slot was left, and again once one
// was. Filled with no test framework call between the steps: it may want a
// slot of its own.
struct RefusalSteps {
    size_t SlotsTaken = 0;      // the free slots there were; none, and the rest was not tried
    HMODULE Refused = nullptr;  // what the load with no slot left gave (freed again)
    DWORD RefusalError = 0;
    bool MappedAfterRefusal = false;
    size_t FreeAfterRefusal = 0;
    HMODULE Loaded = nullptr;  // what the load once one slot was free gave (freed again)
    DWORD LoadError = 0;
    size_t FreeWhileLoaded = 0;
    NTSTATUS Poll = -1;   // through the loaded module
    bool Paired = false;  // two threads met through it
    size_t FreeAfterUnload = 0;
};

// Takes every slot, tries the load, gives one slot back and loads again.
RefusalSteps RunRefusalSteps(uintptr_t key)
{
    RefusalSteps steps;
    SlotHoard hoard;
    hoard.TakeAll();
    steps.SlotsTaken = hoard.Held();
    if (steps.SlotsTaken == 0) {
        return steps;
    }
    steps.Refused = LoadLibraryW(L"tesmo.dll");
    steps.RefusalError = GetLastError();
    if (steps.Refused != nullptr) {
        FreeLibrary(steps.Refused);
    }
    steps.MappedAfterRefusal = GetModuleHandleW(L"tesmo.dll") != nullptr;
    steps.FreeAfterRefusal = CountFreeSlots();

    hoard.GiveBackOne();
    steps.Loaded = LoadLibraryW(L"tesmo.dll");
    steps.LoadError = GetLastError();
    if (steps.Loaded == nullptr) {
        return steps;
    }
    steps.FreeWhileLoaded = CountFreeSlots();
    steps.Poll = PollThrough(steps.Loaded);
    steps.Paired = RendezvousThrough(steps.Loaded, key);
    FreeLibrary(steps.Loaded);
    steps.FreeAfterUnload = CountFreeSlots();
    return steps;
}

TEST(Lifecycle, TheLoadIsRefusedWhileNoThreadLocalSlotIsLeft)
{
    ASSERT_EQ(GetModuleHandleW(L"tesmo.dll"), nullptr) << "this program must not import the module";

    const RefusalSteps steps = RunRefusalSteps(0xB300);

    ASSERT_GT(steps.SlotsTaken, 0u);
    EXPECT_EQ(steps.Refused, nullptr) << "the module loaded without a slot for its wake events";
    EXPECT_NE(steps.RefusalError, 0u);
    // The refused attach took no slot: there is still none to take.
    EXPECT_EQ(steps.FreeAfterRefusal, 0u);
    ASSERT_NE(steps.Loaded, nullptr) << "error " << steps.LoadError;
    EXPECT_EQ(steps.FreeWhileLoaded, 0u) << "the loaded module holds the one free slot";
    EXPECT_EQ(steps.Poll, StatusTimeout);
    EXPECT_TRUE(steps.Paired);
    // Unloading gave the module's slot back.
    EXPECT_GE(steps.FreeAfterUnload, 1u) << "unloading must free the module's slot";
}

TEST(Lifecycle, RepeatedLoadsAndUnloadsLeakNoSlotAndNoHandle)
{
    using MakeCall = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG);
    constexpr int Cycles = 2000;
    const size_t freeSlotsBefore = CountFreeSlots();
    const std::set<uintptr_t> handlesBefore = OpenHandles();

    for (int cycle = 0; cycle < Cycles; ++cycle) {
        HMODULE module = LoadLibraryW(L"tesmo.dll");
        ASSERT_NE(module, nullptr) << "cycle " << cycle;
        ASSERT_EQ(PollThrough(module), StatusTimeout) << "cycle " << cycle;
        // This thread's wake event goes at the unload, and now and then
        // another thread's at its end; a keyed-event handle stays, for the
        // caller to close.
        if (cycle % 10 == 0) {
            ASSERT_TRUE(RendezvousThrough(module, 0xB100)) << "cycle " << cycle;
        }
        HANDLE keyedEvent = nullptr;
        const auto create = Export<MakeCall>(module, "NtCreateKeyedEvent");
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(create(&keyedEvent, 0, nullptr, 0), StatusSuccess) << "cycle " << cycle;
        ASSERT_TRUE(FreeLibrary(module));
        ASSERT_TRUE(IsOpenHandle(keyedEvent)) << "the unload closed a caller's handle, cycle " << cycle;
        ASSERT_TRUE(CloseHandle(keyedEvent));
    }
    ASSERT_EQ(GetModuleHandleW(L"tesmo.dll"), nullptr);

    EXPECT_EQ(CountFreeSlots(), freeSlotsBefore) << "thread-local slots leaked across " << Cycles << " cycles";
    const std::vector<uintptr_t> leaked = HandlesAdded(handlesBefore, OpenHandles());
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " handles leaked across " << Cycles << " cycles";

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
constexpr char LoadRefusalChildFlag[] = "--load-refusal-child";

struct ChildCheck {
    DWORD Bit;
    const char* Failure;
};

constexpr ChildCheck ChildChecks[] = {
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
    const RefusalSteps steps = RunRefusalSteps(0xB200);
    if (steps.SlotsTaken == 0) {
        return 0x01;
    }
    DWORD failed = 0;
    if (steps.Refused != nullptr) {
        failed |= 0x02;
    }
    if (steps.MappedAfterRefusal) {
        failed |= 0x04;
    }
    if (steps.FreeAfterRefusal != 0) {
        failed |= 0x08;
    }
    if (steps.Loaded == nullptr) {
        return failed | 0x10;
    }
    if (steps.FreeWhileLoaded != 0) {
        failed |= 0x20;
    }
    if (steps.Poll != StatusTimeout || !steps.Paired) {
        failed |= 0x40;
    }
    if (steps.FreeAfterUnload != 1) {
        failed |= 0x80;
    }
    return failed;
}

// The same refusal as above, in a process where nothing else has taken or
// will take slots between the steps.
TEST(Lifecycle, AFreshProcessWithNoSlotLeftCannotLoadTheModuleUntilOneIsFreed)
{
    const ChildEnd child = RunThisProgram(LoadRefusalChildFlag, 60000);
    ASSERT_TRUE(child.Ended) << "the child process did not end";
    const DWORD exitCode = child.ExitCode;

    constexpr DWORD AllChecks = 0xFF;
    ASSERT_EQ(exitCode & ~AllChecks, 0u) << "the child process ended abnormally: 0x" << std::hex << exitCode;
    for (const ChildCheck& check : ChildChecks) {
        EXPECT_EQ(exitCode & check.Bit, 0u) << check.Failure;
    }
}

}  // namespace

// The test program is also the child process above, when given its flag.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], LoadRefusalChildFlag) == 0) {
        return static_cast<int>(RunLoadRefusalChild());
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
