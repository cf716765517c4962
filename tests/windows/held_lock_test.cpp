// SPDX-License-Identifier: MIT
// Ends of threads and of the process while QueueLock is held by a thread that
// will never leave it: one killed inside a call (TerminateThread), or, at
// process end, one that ExitProcess has killed. Neither end may wait for the
// lock, and only the thread detach of a thread ending inside a call ever
// takes it. Each case runs in a child process of its own (this program, given
// a flag), since it leaves the module's lock held for good; the child's
// EnterCriticalSection, CloseHandle and DeleteCriticalSection are redirected
// through tesmo.dll's own import slots, which is how a thread is made to hold
// the lock and how the lock entries of an ending thread are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "case_names.h"
#include "child_process_windows.h"
#include "held_lock_cases.h"
#include "import_slots_windows.h"
#include "keyed_calls.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

using namespace test_support;

namespace {

// What the child saw of the module on the watched thread once it was ending,
// in memory shared with the parent, which reads it after the child is gone.
struct EndRecord {
    LONG SetUp;           // the holder held QueueLock, and the watched thread was ready to end
    NTSTATUS CallStatus;  // what the watched thread's earlier call returned
    LONG Watched;         // id of the ending thread
    LONG Ending;          // set as that thread begins to end
    LONG LockEntries;     // the module's EnterCriticalSection calls on it since
    LONG HandlesClosed;   // the module's CloseHandle calls on it since
    LONG LocksDeleted;    // the module's DeleteCriticalSection calls on it since
};

// --- The child's doubles ----------------------------------------------------

EndRecord* Record;
std::atomic<DWORD> HolderThread{0};  // the thread that keeps QueueLock once it enters it
HANDLE Holding;                      // set once it does

std::atomic<int> AlertableWaits{0};  // the module's alertable waits begun, on any thread

using LockCall = void(WINAPI*)(LPCRITICAL_SECTION);
using CloseHandleCall = BOOL(WINAPI*)(HANDLE);
using WaitCall = DWORD(WINAPI*)(HANDLE, DWORD, BOOL);
LockCall OriginalEnter;
LockCall OriginalDelete;
CloseHandleCall OriginalCloseHandle;
WaitCall OriginalWait;

bool OnEndingThread()
{
    return Record->Ending != 0 && static_cast<DWORD>(Record->Watched) == GetCurrentThreadId();
}

// Counted before the lock is asked for, so that an entry that never returns
// is counted too.
void WINAPI EnterDouble(LPCRITICAL_SECTION lock)
{
    if (OnEndingThread()) {
        InterlockedIncrement(&Record->LockEntries);
    }
    OriginalEnter(lock);
    if (GetCurrentThreadId() == HolderThread.load()) {
        SetEvent(Holding);
        Sleep(INFINITE);
    }
}

void WINAPI DeleteDouble(LPCRITICAL_SECTION lock)
{
    if (OnEndingThread()) {
        InterlockedIncrement(&Record->LocksDeleted);
    }
    OriginalDelete(lock);
}

BOOL WINAPI CloseHandleDouble(HANDLE handle)
{
    if (OnEndingThread()) {
        InterlockedIncrement(&Record->HandlesClosed);
    }
    return OriginalCloseHandle(handle);
}

DWORD WINAPI WaitDouble(HANDLE event, DWORD milliseconds, BOOL alertable)
{
    if (alertable) {
        ++AlertableWaits;
    }
    return OriginalWait(event, milliseconds, alertable);
}

void* Redirect(const char* name, void* replacement)
{
    void** slot = FindImportSlot(GetModuleHandleW(L"tesmo.dll"), "kernel32.dll", name);
    if (slot == nullptr) {
        std::abort();
    }
    void* original = *slot;
    WriteSlot(slot, replacement);
    return original;
}

// How long the child gives a step that a sound module finishes at once: far
// beyond what a loaded machine takes, and still well inside the parent's
// bound on the child.
constexpr DWORD StepBoundMilliseconds = 60000;
constexpr DWORD ChildBoundMilliseconds = 3 * StepBoundMilliseconds;

// The child's own exit codes; a failure of the module is told in the record.
constexpr DWORD ChildDone = 0;
constexpr DWORD ChildSetUpFailed = 0x5E1;
constexpr DWORD ChildThreadStuck = 0x5E2;
constexpr DWORD ChildProcessEnded = 0x5E3;  // ExitProcess's, from the watched thread
constexpr DWORD ChildProcessDidNotEnd = 0x5E4;

// Maps the parent's record and redirects the module's imports; the child
// ends at once if it was given no case it knows.
void PrepareChild(const char* mappingHandle, bool knownCase)
{
    if (!knownCase) {
        std::abort();
    }
    const auto mapping = reinterpret_cast<HANDLE>(std::strtoul(mappingHandle, nullptr, 10));
    Record = static_cast<EndRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(EndRecord)));
    Holding = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (Record == nullptr || Holding == nullptr) {
        std::abort();
    }
    OriginalEnter = reinterpret_cast<LockCall>(Redirect("EnterCriticalSection", reinterpret_cast<void*>(&EnterDouble)));
    OriginalDelete = reinterpret_cast<LockCall>(
        Redirect("DeleteCriticalSection", reinterpret_cast<void*>(&DeleteDouble)));
    OriginalCloseHandle = reinterpret_cast<CloseHandleCall>(
        Redirect("CloseHandle", reinterpret_cast<void*>(&CloseHandleDouble)));
    OriginalWait = reinterpret_cast<WaitCall>(Redirect("WaitForSingleObjectEx", reinterpret_cast<void*>(&WaitDouble)));
}

DWORD WINAPI HoldQueueLock(LPVOID)
{
    HolderThread = GetCurrentThreadId();
    Wait(0xD0F0, NoLimit);  // enters QueueLock, and stays there
    return 0;
}

// Starts a thread that enters QueueLock through a call and keeps it; returns
// its handle once it holds the lock. The child ends if it does not.
HANDLE StartHolder()
{
    const HANDLE holder = CreateThread(nullptr, 0, HoldQueueLock, nullptr, 0, nullptr);
    if (holder == nullptr || WaitForSingleObject(Holding, StepBoundMilliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(GetCurrentProcess(), ChildSetUpFailed);
    }
    return holder;
}

// --- The parent's side --------------------------------------------------------

// Runs the child given flag and the case's name with a fresh record, and
// returns how it ended; *record is what it left.
ChildEnd RunChild(const char* flag, const char* caseName, EndRecord* record)
{
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0, sizeof(EndRecord),
                                              nullptr);
    if (mapping == nullptr) {
        std::abort();
    }
    auto* shared = static_cast<EndRecord*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(EndRecord)));
    if (shared == nullptr) {
        std::abort();
    }
    *shared = EndRecord{};
    const ChildEnd end = RunThisProgram(
        std::string(flag) + " " + caseName + " " + std::to_string(reinterpret_cast<uintptr_t>(mapping)),
        ChildBoundMilliseconds);
    *record = *shared;
    UnmapViewOfFile(shared);
    CloseHandle(mapping);
    return end;
}

// --- A thread in no call ends while a killed thread holds the lock ------------

constexpr char ThreadEndChildFlag[] = "--thread-end-child";

// The child: a thread makes its earlier call and waits; another enters
// QueueLock and is killed there; then the first ends.
DWORD RunThreadEndChild(const ThreadEndCase& row)
{
    std::atomic<bool> endNow{false};
    TestThread* ending = StartThreadAfterEarlierCall(
        row, 0xD010, &Record->CallStatus, [] { Record->Watched = static_cast<LONG>(GetCurrentThreadId()); }, endNow,
        [] { Record->Ending = 1; });

    const HANDLE holder = StartHolder();
    if (!TerminateThread(holder, 0) || WaitForSingleObject(holder, StepBoundMilliseconds) != WAIT_OBJECT_0) {
        return ChildSetUpFailed;
    }
    CloseHandle(holder);
    Record->SetUp = 1;

    endNow = true;
    if (!JoinThreadWithin(ending, StepBoundMilliseconds)) {
        // Stuck in its detach, under the loader lock: no orderly exit.
        TerminateProcess(GetCurrentProcess(), ChildThreadStuck);
    }
    return ChildDone;
}

class ThreadEndBesideAHeldLockTest : public testing::TestWithParam<ThreadEndCase> {};

// A thread ends, in no call, after another was killed inside a call while it
// held QueueLock. Its detach closes its wake event and takes no lock: one
// that took the lock for every ending thread would wait for ever for the
// killed owner, under the loader lock. The lock entries are counted, and the
// end is given a minute, far beyond anything a loaded machine takes.
TEST_P(ThreadEndBesideAHeldLockTest, AThreadInNoCallEndsWithoutTheLock)
{
    const ThreadEndCase& row = GetParam();
    EndRecord record{};
    const ChildEnd end = RunChild(ThreadEndChildFlag, row.Name, &record);

    ASSERT_TRUE(end.Ended) << "the child process did not end";
    ASSERT_NE(end.ExitCode, ChildSetUpFailed) << "no thread could be made to hold QueueLock and be killed there";
    ASSERT_EQ(record.SetUp, 1);
    EXPECT_EQ(record.CallStatus, row.Status) << "the ending thread's earlier call";
    EXPECT_NE(end.ExitCode, ChildThreadStuck)
        << "the thread in no call did not end within " << StepBoundMilliseconds / 1000
        << " s: its detach waits for the lock the killed thread holds";
    EXPECT_EQ(end.ExitCode, ChildDone) << "the child process ended abnormally: 0x" << std::hex << end.ExitCode;
    EXPECT_EQ(record.LockEntries, 0) << "the detach of a thread in no call entered QueueLock";
    EXPECT_EQ(record.HandlesClosed, row.Call == Earlier::NoCall ? 0 : 1)
        << "the detach did not close the thread's wake event, and only that";
}

INSTANTIATE_TEST_SUITE_P(KilledHolder, ThreadEndBesideAHeldLockTest, testing::ValuesIn(ThreadEndCases), CaseName{});

// --- ExitProcess from inside a call while another thread holds the lock -----

constexpr char ProcessEndChildFlag[] = "--process-end-child";

// The child: a thread blocks in its alertable calls; another enters
// QueueLock and keeps it; then an APC of the first calls ExitProcess, which
// kills the holder before the process detach runs on the first.
DWORD RunProcessEndChild(const ProcessEndCase& row)
{
    TestThread* ending = StartThreadInAlertableCalls(row, 0xD020,
                                                     [] { Record->Watched = static_cast<LONG>(GetCurrentThreadId()); });
    // The holder takes the lock only once every call is in its wait, out of
    // the lock, where the APC can reach it.
    for (const DWORD start = GetTickCount(); AlertableWaits.load() < CallsInWait(row);) {
        if (GetTickCount() - start > StepBoundMilliseconds) {
            return ChildSetUpFailed;
        }
        Sleep(1);
    }
    StartHolder();
    Record->SetUp = 1;
    QueueApc(ending, [] {
        Record->Ending = 1;
        ExitProcess(ChildProcessEnded);
    });
    // ExitProcess ends this thread too.
    Sleep(StepBoundMilliseconds);
    TerminateProcess(GetCurrentProcess(), ChildProcessDidNotEnd);
    return ChildProcessDidNotEnd;
}

class ProcessEndBesideAHeldLockTest : public testing::TestWithParam<ProcessEndCase> {};

// ExitProcess is called from a user APC inside an alertable call, so the
// detaching thread's slot marks calls in progress (or, for contrast, inside
// an alertable wait of the thread's own after a call), while another thread
// holds QueueLock. The process end kills that thread, lock held, before the process
// detach runs; a detach that withdrew the marked calls, as a thread detach
// does, would wait for ever on the NT loaders for a lock whose owner is gone.
// Wine lets a lock be entered at once at process end, so the hang itself
// cannot show here: the rule is tested instead, by counting the lock entries
// the module makes on the detaching thread once the end has begun.
TEST_P(ProcessEndBesideAHeldLockTest, TheProcessDetachEntersNoLock)
{
    const ProcessEndCase& row = GetParam();
    EndRecord record{};
    const ChildEnd end = RunChild(ProcessEndChildFlag, row.Name, &record);

    ASSERT_TRUE(end.Ended) << "the child process did not end: its process detach waits";
    ASSERT_NE(end.ExitCode, ChildSetUpFailed) << "no thread could be made to hold QueueLock";
    ASSERT_EQ(record.SetUp, 1);
    EXPECT_EQ(end.ExitCode, ChildProcessEnded)
        << "the child process did not end through its ExitProcess: 0x" << std::hex << end.ExitCode;
    EXPECT_EQ(record.LockEntries, 0) << "the process detach entered QueueLock, which a killed thread holds";
    EXPECT_EQ(record.HandlesClosed, row.Events)
        << "the process detach did not close the events of the ending thread's calls";
    EXPECT_EQ(record.LocksDeleted, 1) << "the process detach did not delete QueueLock";
}

INSTANTIATE_TEST_SUITE_P(ExitProcessFromAnApc, ProcessEndBesideAHeldLockTest, testing::ValuesIn(ProcessEndCases),
                         CaseName{});

}  // namespace

// The test program is also the child processes above, when given their flags.
int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], ThreadEndChildFlag) == 0) {
        const ThreadEndCase* row = CaseNamed(ThreadEndCases, argv[2]);
        PrepareChild(argv[3], row != nullptr);
        return static_cast<int>(RunThreadEndChild(*row));
    }
    if (argc == 4 && std::strcmp(argv[1], ProcessEndChildFlag) == 0) {
        const ProcessEndCase* row = CaseNamed(ProcessEndCases, argv[2]);
        PrepareChild(argv[3], row != nullptr);
        return static_cast<int>(RunProcessEndChild(*row));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
