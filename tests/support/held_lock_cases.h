/* SPDX-License-Identifier: MIT */
// The cases of the tests of ends beside a held QueueLock, and the threads
// they end: a thread in no call that ends while another thread holds the
// lock, and a thread whose process detach runs from an APC inside its
// alertable calls. Under Wine (tests/windows/held_lock_test.cpp) the holder
// is killed; over the POSIX backend (tests/host/held_lock_test.cpp) it is
// held in the lock.
#ifndef TESMO_HELD_LOCK_CASES_H
#define TESMO_HELD_LOCK_CASES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "keyed_calls.h"

namespace test_support {

// What a thread that ends in no call did before.
enum class Earlier { NoCall, PollTimedOut, PairedRelease, AlertableWaitEndedByApc, NestedCallInAnApc };

struct ThreadEndCase {
    const char* Name;
    Earlier Call;
    NTSTATUS Status;  // what that call returns
};

inline const ThreadEndCase ThreadEndCases[] = {
    {"NeverCalled", Earlier::NoCall, StatusSuccess},
    {"AfterAPoll", Earlier::PollTimedOut, StatusTimeout},
    {"AfterAPairedRelease", Earlier::PairedRelease, StatusSuccess},
    {"AfterAnAlertableWaitEndedByAnApc", Earlier::AlertableWaitEndedByApc, StatusUserApc},
    {"AfterANestedCallInAnApc", Earlier::NestedCallInAnApc, StatusUserApc},
};

// Starts a thread that makes row's earlier call on key, this thread being its
// partner or queueing it the APC where it needs one, and returns once the
// call has returned, its status in *status. The thread then runs called,
// waits until endNow is set, runs atEnd and ends; endNow must outlive it.
inline TestThread* StartThreadAfterEarlierCall(const ThreadEndCase& row, uintptr_t key, NTSTATUS* status,
                                               std::function<void()> called, const std::atomic<bool>& endNow,
                                               std::function<void()> atEnd)
{
    std::atomic<bool> done{false};
    TestThread* thread = StartThread([&row, key, status, called, &endNow, atEnd, &done] {
        switch (row.Call) {
        case Earlier::NoCall: *status = StatusSuccess; break;
        case Earlier::PollTimedOut: *status = Wait(key, Poll); break;
        case Earlier::PairedRelease: *status = Release(key, NoLimit); break;
        case Earlier::AlertableWaitEndedByApc:
        case Earlier::NestedCallInAnApc: *status = Wait(key, Patient, true); break;
        }
        called();
        done = true;
        WaitUntilSet(endNow);
        atEnd();
    });
    if (row.Call == Earlier::PairedRelease) {
        Wait(key, NoLimit);
    }
    if (row.Call == Earlier::AlertableWaitEndedByApc || row.Call == Earlier::NestedCallInAnApc) {
        SleepMilliseconds(SettleMilliseconds);
        const bool nested = row.Call == Earlier::NestedCallInAnApc;
        QueueApc(thread, [nested, key] {
            if (nested) {
                Release(key + 4, Poll);
            }
        });
    }
    WaitUntilSet(done);
    return thread;
}

struct ProcessEndCase {
    const char* Name;
    bool InCall;      // the end comes inside the thread's own alertable call, else inside an
                      // alertable wait of its own after a call
    Side OuterSide;   // that call, or the earlier one
    bool Nested;      // an APC of the call makes an alertable call in turn,
    Side NestedSide;  // of this kind, and the end comes inside its wait
    int Events;       // the thread's events: its wake event, and the nested call's
};

inline const ProcessEndCase ProcessEndCases[] = {
    {"InAnAlertableWait", true, Side::Wait, false, Side::Wait, 1},
    {"InAnAlertableRelease", true, Side::Release, false, Side::Wait, 1},
    {"InANestedAlertableCall", true, Side::Wait, true, Side::Release, 2},
    {"InAWaitOfItsOwnAfterACall", false, Side::Wait, false, Side::Wait, 1},
};

// The module's alertable waits the thread is in when the end comes.
inline int CallsInWait(const ProcessEndCase& row)
{
    return !row.InCall ? 0 : row.Nested ? 2 : 1;
}

// Starts a thread that runs atStart and then blocks in row's alertable calls
// without limit, on key and, nested, key + 4, or polls on key once and then
// waits alertably on its own; returns once the calls are queued, or the poll
// is done. Nothing the thread does returns: the test ends the thread, or the
// process, from an APC queued to it.
inline TestThread* StartThreadInAlertableCalls(const ProcessEndCase& row, uintptr_t key, std::function<void()> atStart)
{
    auto polled = std::make_shared<std::atomic<bool>>(false);
    TestThread* thread = StartThread([&row, key, atStart, polled] {
        atStart();
        if (row.InCall) {
            Call(row.OuterSide, key, NoLimit, true);
        }
        Call(row.OuterSide, key, Poll);
        *polled = true;
        for (;;) {
            RunPendingApcs();
            SleepMilliseconds(1);
        }
    });
    if (!row.InCall) {
        WaitUntilSet(*polled);
        return thread;
    }
    SleepMilliseconds(SettleMilliseconds);
    if (row.Nested) {
        auto nestedStarted = std::make_shared<std::atomic<bool>>(false);
        QueueApc(thread, [&row, key, nestedStarted] {
            *nestedStarted = true;
            Call(row.NestedSide, key + 4, NoLimit, true);
        });
        WaitUntilSet(*nestedStarted);
        SleepMilliseconds(SettleMilliseconds);
    }
    return thread;
}

inline void PrintTo(const ThreadEndCase& row, std::ostream* out)
{
    *out << row.Name;
}

inline void PrintTo(const ProcessEndCase& row, std::ostream* out)
{
    *out << row.Name;
}

// The row of table called name, or null.
template <typename Case, size_t Count>
const Case* CaseNamed(const Case (&table)[Count], const char* name)
{
    for (const Case& row : table) {
        if (std::string(row.Name) == name) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace test_support

#endif
