// Kernel failures the module must survive, and the moment between the end of
// a wait and the lock being retaken, made to happen on demand: each test
// rewrites tesmo.dll's own import-address-table entries to doubles for the
// length of the test, so the module that ships meets a kernel that fails.
// Beside them, the loader's thread notifications, given through the module's
// own entry point on a live thread, where their effect can still be seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "handle_census.h"
#include "keyed_calls.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using namespace test_support;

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

// The module's entry point, as the loader calls it.
using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

EntryPoint EntryPointOf(HMODULE module)
{
    auto* base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return reinterpret_cast<EntryPoint>(
        reinterpret_cast<void*>(base + nt->OptionalHeader.AddressOfEntryPoint));
}

using CreateEventCall = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
using WaitCall = DWORD(WINAPI*)(HANDLE, DWORD, BOOL);
using WaitBehaviour = std::function<DWORD(HANDLE, DWORD, BOOL)>;

// The kernel's own functions, as the module's table held them.
CreateEventCall RealCreateEvent;
WaitCall RealWait;

// What the doubles do, set by the tests.
std::atomic<bool> FailEventCreation{false};
std::atomic<int> EventCreationsTried{0};
// The thread whose next wait goes to ArmedWait instead of the kernel, once;
// 0 for none. The thread arms itself, so ArmedWait is only ever touched by it.
std::atomic<DWORD> ArmedWaitThread{0};
WaitBehaviour ArmedWait;

thread_local int EventsMadeOnThisThread;
thread_local HANDLE LastEventMadeOnThisThread;

HANDLE WINAPI CreateEventDouble(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    ++EventCreationsTried;
    if (FailEventCreation.load()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const HANDLE event = RealCreateEvent(security, manualReset, initialState, name);
    ++EventsMadeOnThisThread;
    LastEventMadeOnThisThread = event;
    return event;
}

DWORD WINAPI WaitDouble(HANDLE event, DWORD milliseconds, BOOL alertable)
{
    DWORD armed = GetCurrentThreadId();
    if (ArmedWaitThread.compare_exchange_strong(armed, 0)) {
        return ArmedWait(event, milliseconds, alertable);
    }
    return RealWait(event, milliseconds, alertable);
}

// The module's next wait on the calling thread does what behaviour does.
void ArmNextWaitOnThisThread(WaitBehaviour behaviour)
{
    ArmedWait = std::move(behaviour);
    ArmedWaitThread = GetCurrentThreadId();
}

// Replaces one import of tesmo.dll for its own lifetime.
class ImportPatch {
public:
    ImportPatch(const char* name, void* replacement)
    {
        slot_ = FindImportSlot(GetModuleHandleW(L"tesmo.dll"), "kernel32.dll", name);
        if (slot_ != nullptr) {
            original_ = *slot_;
            WriteSlot(slot_, replacement);
        }
    }
    ~ImportPatch()
    {
        if (slot_ != nullptr) {
            WriteSlot(slot_, original_);
        }
    }
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool Applied() const { return slot_ != nullptr; }
    void* Original() const { return original_; }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

// Every test runs with the module's CreateEventW and WaitForSingleObjectEx
// going through the doubles, which pass through to the kernel unless told
// otherwise; the table is as it was after each test.
class KernelFaultTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(GetModuleHandleW(L"tesmo.dll"), nullptr);
        createEvent_ = std::make_unique<ImportPatch>("CreateEventW", reinterpret_cast<void*>(&CreateEventDouble));
        wait_ = std::make_unique<ImportPatch>("WaitForSingleObjectEx", reinterpret_cast<void*>(&WaitDouble));
        ASSERT_TRUE(createEvent_->Applied()) << "tesmo.dll imports no CreateEventW";
        ASSERT_TRUE(wait_->Applied()) << "tesmo.dll imports no WaitForSingleObjectEx";
        RealCreateEvent = reinterpret_cast<CreateEventCall>(createEvent_->Original());
        RealWait = reinterpret_cast<WaitCall>(wait_->Original());
    }

    void TearDown() override
    {
        FailEventCreation = false;
        ArmedWaitThread = 0;
        ArmedWait = nullptr;
        wait_.reset();
        createEvent_.reset();
    }

private:
    std::unique_ptr<ImportPatch> createEvent_;
    std::unique_ptr<ImportPatch> wait_;
};

constexpr uintptr_t kSpareKey = 0xC004;

// Create and open report a kernel that makes no event, and leave the
// caller's variable alone.
class MakeHandleFaultTest : public KernelFaultTest, public testing::WithParamInterface<bool> {};

TEST_P(MakeHandleFaultTest, NoEventMeansUnsuccessfulAndTheVariableUntouched)
{
    const bool open = GetParam();
    const auto make = [open](HANDLE* handle) {
        return open ? NtOpenKeyedEvent(handle, 0, nullptr) : NtCreateKeyedEvent(handle, 0, nullptr, 0);
    };
    const HANDLE sentinel = reinterpret_cast<HANDLE>(0x5A5A5A58);
    HANDLE handle = sentinel;
    FailEventCreation = true;
    EXPECT_EQ(make(&handle), kUnsuccessful);
    EXPECT_GE(EventCreationsTried.load(), 1);
    EXPECT_EQ(handle, sentinel);

    FailEventCreation = false;
    ASSERT_EQ(make(&handle), kSuccess);
    EXPECT_NE(handle, sentinel);
    EXPECT_TRUE(CloseHandle(handle));
}

INSTANTIATE_TEST_SUITE_P(KernelFaults, MakeHandleFaultTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& row) { return row.param ? "Open" : "Create"; });

// A thread whose first call cannot have its wake event gets STATUS_NO_MEMORY
// at once and touches nothing, not even a partner already blocked on its key;
// its next call tries again.
class FirstCallFaultTest : public KernelFaultTest, public testing::WithParamInterface<Side> {};

TEST_P(FirstCallFaultTest, NoWakeEventMeansNoMemoryAndThePartnerStaysBlocked)
{
    const Side side = GetParam();
    constexpr uintptr_t key = 0xC100;
    BackgroundCall partner(Opposite(side), key, kPatient);
    SleepMilliseconds(kSettleMilliseconds);  // its thread has its wake event now

    std::atomic<int> step{0};
    std::atomic<NTSTATUS> first{-1};
    std::atomic<NTSTATUS> second{-1};
    FailEventCreation = true;
    const int triedBefore = EventCreationsTried.load();
    TestThread* thread = StartThread([&] {
        first = Call(side, key, kPatient);
        step = 1;
        while (step.load() != 2) {
            SleepMilliseconds(1);
        }
        second = Call(side, key, kPatient);
    });
    const uint64_t start = NowMilliseconds();
    while (step.load() != 1 && NowMilliseconds() - start < 20000) {
        SleepMilliseconds(1);
    }
    EXPECT_EQ(first.load(), kNoMemory);
    EXPECT_TRUE(partner.StaysBlocked()) << "the failed call took the partner";
    const int triedByFirst = EventCreationsTried.load() - triedBefore;

    FailEventCreation = false;
    step = 2;
    ASSERT_TRUE(JoinThreadWithin(thread, 30000));
    EXPECT_EQ(triedByFirst, 1);
    EXPECT_EQ(EventCreationsTried.load() - triedBefore, 2) << "the next call must try again";
    EXPECT_EQ(second.load(), kSuccess);
    EXPECT_EQ(partner.Finish(), kSuccess);
}

INSTANTIATE_TEST_SUITE_P(KernelFaults, FirstCallFaultTest, testing::Values(Side::Wait, Side::Release),
                         [](const testing::TestParamInfo<Side>& row) { return SideName(row.param); });

// A call made by an APC inside an alertable wait, whose own event cannot be
// made, fails alone: the interrupted call is still queued for its partner.
TEST_F(KernelFaultTest, ANestedCallWithNoEventFailsAloneAndTheInterruptedCallKeepsItsPlace)
{
    constexpr uintptr_t key = 0xC200;
    constexpr uintptr_t nestedKey = 0xC204;
    std::atomic<NTSTATUS> outer{-1};
    std::atomic<NTSTATUS> nested{-1};
    std::atomic<NTSTATUS> partner{-1};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* thread = StartThread([&] {
        outer = Wait(key, kPatient, true);
        nextPoll = Wait(kSpareKey, kPoll);
    });
    SleepMilliseconds(kSettleMilliseconds);
    QueueApc(thread, [&] {
        FailEventCreation = true;
        nested = Wait(nestedKey, kPatient);
        FailEventCreation = false;
        TestThread* releaser = StartThread([&] { partner = Release(key, kPoll); });
        JoinThread(releaser);
    });
    ASSERT_TRUE(JoinThreadWithin(thread, 30000));
    EXPECT_EQ(nested.load(), kNoMemory);
    EXPECT_EQ(partner.load(), kSuccess) << "the interrupted call left its queue";
    EXPECT_EQ(outer.load(), kSuccess);
    EXPECT_EQ(nextPoll.load(), kTimeout);
    EXPECT_EQ(Release(nestedKey, kPoll), kTimeout) << "the failed nested call left a block behind";
}

struct FailedWaitCase {
    const char* Name;
    Side Caller;
    DWORD Result;  // what the kernel wait returns instead of waiting
};

class FailedWaitTest : public KernelFaultTest, public testing::WithParamInterface<FailedWaitCase> {};

// A wait that fails, with any result but the three the module knows, ends the
// call with STATUS_UNSUCCESSFUL and takes its block out of the queue.
TEST_P(FailedWaitTest, AFailedWaitIsUnsuccessfulAndWithdrawsTheBlock)
{
    const FailedWaitCase& c = GetParam();
    constexpr uintptr_t key = 0xC300;
    std::atomic<NTSTATUS> status{-1};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* thread = StartThread([&] {
        const DWORD result = c.Result;
        ArmNextWaitOnThisThread([result](HANDLE, DWORD, BOOL) { return result; });
        status = Call(c.Caller, key, kPatient);
        nextPoll = Call(c.Caller, kSpareKey, kPoll);
    });
    ASSERT_TRUE(JoinThreadWithin(thread, 30000));
    EXPECT_EQ(status.load(), kUnsuccessful);
    EXPECT_EQ(Call(Opposite(c.Caller), key, kPoll), kTimeout) << "the failed call's block is still queued";
    EXPECT_EQ(nextPoll.load(), kTimeout);
}

INSTANTIATE_TEST_SUITE_P(KernelFaults, FailedWaitTest,
                         testing::Values(FailedWaitCase{"WaitFailed", Side::Wait, WAIT_FAILED},
                                         FailedWaitCase{"ReleaseFailed", Side::Release, WAIT_FAILED},
                                         FailedWaitCase{"Abandoned", Side::Wait, WAIT_ABANDONED},
                                         FailedWaitCase{"SecondObject", Side::Release, WAIT_OBJECT_0 + 1}),
                         [](const testing::TestParamInfo<FailedWaitCase>& row) { return row.param.Name; });

enum class Ending { Timeout, Apc, Failure };

struct LatePartnerCase {
    const char* Name;
    Side Owner;
    Ending How;
};

class LatePartnerTest : public KernelFaultTest, public testing::WithParamInterface<LatePartnerCase> {};

// The owner's wait ends without the signal, and before the owner retakes the
// lock a partner takes its block (here: the double runs the partner's whole
// call before it returns). The pairing stands, and the partner's signal is
// consumed by the call it was meant for.
TEST_P(LatePartnerTest, APartnerTakingTheBlockAfterTheWaitEndedMakesItASuccess)
{
    const LatePartnerCase& c = GetParam();
    constexpr uintptr_t key = 0xC400;
    std::atomic<NTSTATUS> owner{-1};
    std::atomic<NTSTATUS> partner{-1};
    std::atomic<bool> partnerRan{false};
    std::atomic<NTSTATUS> nextPoll{-1};
    TestThread* thread = StartThread([&] {
        const Side partnerSide = Opposite(c.Owner);
        const Ending how = c.How;
        ArmNextWaitOnThisThread([&, partnerSide, how](HANDLE event, DWORD milliseconds, BOOL alertable) {
            DWORD result = RealWait(event, milliseconds, alertable);
            if (result != WAIT_OBJECT_0) {
                partnerRan = true;
                TestThread* taker = StartThread([&] { partner = Call(partnerSide, key, kPoll); });
                JoinThread(taker);
                if (how == Ending::Failure) {
                    result = WAIT_FAILED;
                }
            }
            return result;
        });
        owner = c.How == Ending::Apc ? Call(c.Owner, key, kPatient, true) : Call(c.Owner, key, Milliseconds(30));
        nextPoll = Call(c.Owner, kSpareKey, kPoll);
    });
    if (c.How == Ending::Apc) {
        SleepMilliseconds(kSettleMilliseconds);
        QueueApc(thread, [] {});
    }
    ASSERT_TRUE(JoinThreadWithin(thread, 30000));
    ASSERT_TRUE(partnerRan.load()) << "the wait was not ended as planned";
    EXPECT_EQ(partner.load(), kSuccess) << "the partner did not find the block";
    EXPECT_EQ(owner.load(), kSuccess) << "the pairing was lost";
    EXPECT_EQ(nextPoll.load(), kTimeout) << "the partner's signal was left for the thread's next call";
    EXPECT_EQ(Call(Opposite(c.Owner), key, kPoll), kTimeout) << "the block was left queued";
}

INSTANTIATE_TEST_SUITE_P(KernelFaults, LatePartnerTest,
                         testing::Values(LatePartnerCase{"WaitEndedByTimeout", Side::Wait, Ending::Timeout},
                                         LatePartnerCase{"ReleaseEndedByTimeout", Side::Release, Ending::Timeout},
                                         LatePartnerCase{"WaitEndedByApc", Side::Wait, Ending::Apc},
                                         LatePartnerCase{"ReleaseEndedByApc", Side::Release, Ending::Apc},
                                         LatePartnerCase{"WaitEndedByFailure", Side::Wait, Ending::Failure},
                                         LatePartnerCase{"ReleaseEndedByFailure", Side::Release, Ending::Failure}),
                         [](const testing::TestParamInfo<LatePartnerCase>& row) { return row.param.Name; });

struct NotificationCase {
    const char* Name;
    bool CalledBefore;    // the thread has a wake event when the notification comes
    DWORD Reason;
    bool ClosesWakeEvent;
};

class ThreadNotificationTest : public KernelFaultTest, public testing::WithParamInterface<NotificationCase> {};

// The loader's thread notifications, given through the module's entry point
// on a live thread: a detach closes the thread's wake event and forgets it,
// so a later call on the thread makes a new one; nothing else touches it.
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
            before = Wait(kSpareKey, kPoll);
            wakeEvent = LastEventMadeOnThisThread;
        }
        accepted = entry(GetModuleHandleW(L"tesmo.dll"), c.Reason, nullptr);
        wakeEventOpenAfter = wakeEvent != nullptr && IsOpenHandle(wakeEvent);
        const int made = EventsMadeOnThisThread;
        after = Release(kSpareKey, kPoll);
        madeAfter = EventsMadeOnThisThread - made;
    });
    JoinThread(thread);

    EXPECT_TRUE(accepted);
    if (c.CalledBefore) {
        EXPECT_EQ(before, kTimeout);
        ASSERT_NE(wakeEvent, nullptr);
        EXPECT_EQ(wakeEventOpenAfter, !c.ClosesWakeEvent);
    }
    EXPECT_EQ(after, kTimeout) << "the thread's next call did not work";
    EXPECT_EQ(madeAfter, (c.ClosesWakeEvent || !c.CalledBefore) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    LoaderNotifications, ThreadNotificationTest,
    testing::Values(NotificationCase{"DetachAfterACall", true, DLL_THREAD_DETACH, true},
                    NotificationCase{"DetachWithoutACall", false, DLL_THREAD_DETACH, false},
                    NotificationCase{"AttachAfterACall", true, DLL_THREAD_ATTACH, false},
                    NotificationCase{"UnknownReasonAfterACall", true, 0x7F, false}),
    [](const testing::TestParamInfo<NotificationCase>& row) { return row.param.Name; });

}  // namespace
