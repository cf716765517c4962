// SPDX-License-Identifier: MIT
// The loader's thread notifications, given through the module's own entry
// point on a live thread, where their effect can still be seen: the events
// the thread's calls make are watched through the kernel faults.
#include <gtest/gtest.h>

#include "case_names.h"
#include "handle_census.h"
#include "kernel_faults.h"
#include "keyed_calls.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using namespace test_support;

namespace {

// The module's entry point, as the loader calls it.
using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

EntryPoint EntryPointOf(HMODULE module)
{
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return reinterpret_cast<EntryPoint>(reinterpret_cast<void*>(base + nt->OptionalHeader.AddressOfEntryPoint));
}

constexpr uintptr_t SpareKey = 0xC004;

struct NotificationCase {
    const char* Name;
    bool CalledBefore;  // the thread has a wake event when the notification comes
    DWORD Reason;
    bool ClosesWakeEvent;
};

using ThreadNotificationTest = KernelFaultCaseTest<NotificationCase>;

// A detach closes the thread's wake event and forgets it, so a later call on
// the thread makes a new one; nothing else touches it.
TEST_P(ThreadNotificationTest, OnlyAThreadDetachClosesAndForgetsTheWakeEvent)
{
    const NotificationCase& c = GetParam();
    const EntryPoint entry = EntryPointOf(GetModuleHandleW(L"tesmo.dll"));
    BOOL accepted = FALSE;
    HANDLE wakeEvent = nullptr;
    bool wakeEventOpenAfter = false;
    NTSTATUS before = -1;
    NTSTATUS after = -1;
    int madeAfter = -1;
    TestThread* thread = StartThread([&] {
        if (c.CalledBefore) {
            before = Wait(SpareKey, Poll);
            wakeEvent = ThreadEvents().LastMade;
        }
        accepted = entry(GetModuleHandleW(L"tesmo.dll"), c.Reason, nullptr);
        wakeEventOpenAfter = wakeEvent != nullptr && IsOpenHandle(wakeEvent);
        const uint32_t made = ThreadEvents().Made;
        after = Release(SpareKey, Poll);
        madeAfter = static_cast<int>(ThreadEvents().Made - made);
    });
    JoinThread(thread);

    EXPECT_TRUE(accepted);
    if (c.CalledBefore) {
        EXPECT_EQ(before, StatusTimeout);
        ASSERT_NE(wakeEvent, nullptr);
        EXPECT_EQ(wakeEventOpenAfter, !c.ClosesWakeEvent);
    }
    EXPECT_EQ(after, StatusTimeout) << "the thread's next call did not work";
    EXPECT_EQ(madeAfter, (c.ClosesWakeEvent || !c.CalledBefore) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(LoaderNotifications, ThreadNotificationTest,
                         testing::Values(NotificationCase{"DetachAfterACall", true, DLL_THREAD_DETACH, true},
                                         NotificationCase{"DetachWithoutACall", false, DLL_THREAD_DETACH, false},
                                         NotificationCase{"AttachAfterACall", true, DLL_THREAD_ATTACH, false},
                                         NotificationCase{"UnknownReasonAfterACall", true, 0x7F, false}),
                         CaseName{});

}  // namespace
