// SPDX-License-Identifier: MIT
// Keyed-event handles, and the wake event each thread is given.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "case_names.h"
#include "handle_census.h"
#include "keyed_calls.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using namespace test_support;

namespace {

// The layout of the native OBJECT_ATTRIBUTES, which the module never reads.
struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    void* ObjectName;
    ULONG Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

struct MakeCase {
    const char* Name;
    bool Open;
};

class MakeHandleTest : public testing::TestWithParam<MakeCase> {};

NTSTATUS MakeHandle(bool open, PHANDLE handle, POBJECT_ATTRIBUTES attributes = nullptr)
{
    return open ? NtOpenKeyedEvent(handle, 0x1F0003, attributes) : NtCreateKeyedEvent(handle, 0x1F0003, attributes, 0);
}

// What create and open hand out is a fresh unnamed auto-reset event that the
// caller owns, whatever attributes it is given.
TEST_P(MakeHandleTest, GivesTheCallerAFreshAutoResetEventOfItsOwn)
{
    const bool open = GetParam().Open;
    wchar_t name[] = L"tesmo-test-object";
    struct {
        USHORT Length;
        USHORT MaximumLength;
        wchar_t* Buffer;
    } unicodeName{static_cast<USHORT>(sizeof name - sizeof(wchar_t)), static_cast<USHORT>(sizeof name), name};
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &unicodeName, 0x40, nullptr, nullptr};
    auto* native = reinterpret_cast<POBJECT_ATTRIBUTES>(&attributes);

    HANDLE first = nullptr;
    HANDLE second = nullptr;
    ASSERT_EQ(MakeHandle(open, &first, native), StatusSuccess);
    ASSERT_EQ(MakeHandle(open, &second, native), StatusSuccess);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << "the same attributes must still give a new object";

    // Non-signalled, and automatic reset.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "two handles, one object";
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

    // Used for a rendezvous, it is still the caller's to close.
    EXPECT_EQ(Call(Side::Release, 0x9000, Poll, false, first), StatusTimeout);
    EXPECT_TRUE(IsOpenHandle(first));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));

    HANDLE unnamed = nullptr;
    ASSERT_EQ(MakeHandle(open, &unnamed), StatusSuccess);
    EXPECT_TRUE(CloseHandle(unnamed));
}

INSTANTIATE_TEST_SUITE_P(Handles, MakeHandleTest, testing::Values(MakeCase{"Create", false}, MakeCase{"Open", true}),
                         CaseName{});

// The handle passed to wait and release takes no part in the matching.
TEST(Handles, AnyHandleMeetsAnyOtherOnTheSameKey)
{
    HANDLE created = nullptr;
    HANDLE other = nullptr;
    HANDLE closed = nullptr;
    ASSERT_EQ(NtCreateKeyedEvent(&created, 0, nullptr, 0), StatusSuccess);
    ASSERT_EQ(NtCreateKeyedEvent(&other, 0, nullptr, 0), StatusSuccess);
    ASSERT_EQ(NtOpenKeyedEvent(&closed, 0, nullptr), StatusSuccess);
    ASSERT_TRUE(CloseHandle(closed));

    const std::vector<HANDLE> handles{
        nullptr, created, other, closed, INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1235)};
    constexpr uintptr_t key = 0x9100;
    for (HANDLE waitHandle : handles) {
        for (HANDLE releaseHandle : handles) {
            std::atomic<NTSTATUS> status{-1};
            TestThread* waiter = StartThread([&] { status = Call(Side::Wait, key, Patient, false, waitHandle); });
            SleepMilliseconds(20);
            EXPECT_EQ(Call(Side::Release, key, Patient, false, releaseHandle), StatusSuccess)
                << waitHandle << " / " << releaseHandle;
            JoinThread(waiter);
            EXPECT_EQ(status.load(), StatusSuccess) << waitHandle << " / " << releaseHandle;
        }
    }
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_TRUE(CloseHandle(other));
}

TEST(Handles, ClosingTheHandleOfABlockedWaitDoesNotDisturbIt)
{
    HANDLE handle = nullptr;
    ASSERT_EQ(NtCreateKeyedEvent(&handle, 0, nullptr, 0), StatusSuccess);
    constexpr uintptr_t key = 0x9200;
    std::atomic<NTSTATUS> status{-1};
    TestThread* waiter = StartThread([&] { status = Call(Side::Wait, key, Patient, false, handle); });
    SleepMilliseconds(SettleMilliseconds);
    ASSERT_TRUE(CloseHandle(handle));
    SleepMilliseconds(StaysBlockedMilliseconds);
    EXPECT_EQ(status.load(), -1);
    EXPECT_EQ(Release(key, Poll), StatusSuccess);
    JoinThread(waiter);
    EXPECT_EQ(status.load(), StatusSuccess);
}

// A thread's wake event is made on its first call, reused by later ones, and
// closed when the thread ends; a thread that never calls gets none.
TEST(Handles, AThreadsWakeEventLivesFromItsFirstCallToItsEnd)
{
    std::set<uintptr_t> beforeFirstCall;
    std::set<uintptr_t> afterFirstCall;
    std::set<uintptr_t> afterMoreCalls;
    std::atomic<bool> go{false};
    TestThread* thread = StartThread([&] {
        // Once StartThread has returned, this thread alone makes or closes handles.
        WaitUntilSet(go);
        beforeFirstCall = OpenHandles();
        EXPECT_EQ(Wait(0x9300, Poll), StatusTimeout);
        afterFirstCall = OpenHandles();
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(Call(i % 2 == 0 ? Side::Wait : Side::Release, 0x9300, Poll), StatusTimeout);
        }
        afterMoreCalls = OpenHandles();
    });
    go = true;
    JoinThread(thread);

    const std::vector<uintptr_t> made = HandlesAdded(beforeFirstCall, afterFirstCall);
    ASSERT_EQ(made.size(), 1u) << "the first call makes exactly one handle";
    EXPECT_EQ(afterMoreCalls, afterFirstCall) << "later calls reuse it";
    const HANDLE wakeEvent = reinterpret_cast<HANDLE>(made.front());
    EXPECT_FALSE(IsOpenHandle(wakeEvent)) << "the thread's end must close its wake event";

    const std::set<uintptr_t> beforeIdleThread = OpenHandles();
    TestThread* idle = StartThread([] {});
    JoinThread(idle);
    EXPECT_EQ(OpenHandles(), beforeIdleThread) << "a thread that never called leaves nothing behind";
}

// Many threads, each making one call that pairs, alive at once and then ended:
// every wake event made for them is closed by its thread's end.
TEST(Handles, ThreadsThatEachMadeOneCallLeaveNoHandleBehind)
{
    constexpr int Pairs = 24;
    const std::set<uintptr_t> before = OpenHandles();

    std::atomic<int> paired{0};
    std::vector<TestThread*> threads;
    for (int pair = 0; pair < Pairs; ++pair) {
        const uintptr_t key = 0x9400 + 4 * static_cast<uintptr_t>(pair);
        for (Side side : {Side::Wait, Side::Release}) {
            threads.push_back(StartThread([&paired, side, key] {
                if (Call(side, key, Patient) == StatusSuccess) {
                    ++paired;
                }
            }));
        }
    }
    for (TestThread* thread : threads) {
        JoinThread(thread);
    }
    ASSERT_EQ(paired.load(), 2 * Pairs);

    const std::set<uintptr_t> after = OpenHandles();
    EXPECT_LE(after.size(), before.size()) << HandlesAdded(before, after).size() << " handles more than before";
    EXPECT_TRUE(HandlesAdded(before, after).empty());
}

// The handles create and open return belong to the caller: used by a thread
// and outliving it, they stay open until the caller closes them, while that
// thread's own wake event goes with it.
TEST(Handles, KeyedEventHandlesOutliveTheThreadThatMadeAndUsedThem)
{
    constexpr uintptr_t key = 0x9500;
    const std::set<uintptr_t> before = OpenHandles();

    HANDLE created = nullptr;
    HANDLE opened = nullptr;
    NTSTATUS waited = -1;
    TestThread* thread = StartThread([&] {
        if (NtCreateKeyedEvent(&created, 0, nullptr, 0) != StatusSuccess ||
            NtOpenKeyedEvent(&opened, 0, nullptr) != StatusSuccess) {
            return;
        }
        BackgroundCall releaser(Side::Release, key, Patient);
        waited = Call(Side::Wait, key, Patient, false, created);
        EXPECT_EQ(releaser.Finish(), StatusSuccess);
        EXPECT_EQ(Call(Side::Release, key, Poll, false, opened), StatusTimeout);
    });
    JoinThread(thread);
    ASSERT_NE(created, nullptr);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(waited, StatusSuccess);

    const std::vector<uintptr_t> added = HandlesAdded(before, OpenHandles());
    const std::set<uintptr_t> callers{reinterpret_cast<uintptr_t>(created), reinterpret_cast<uintptr_t>(opened)};
    EXPECT_EQ(std::set<uintptr_t>(added.begin(), added.end()), callers)
        << "exactly the caller's two handles are left open";
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_EQ(OpenHandles(), before);
}

}  // namespace
