/* SPDX-License-Identifier: MIT */
// Short forms of the module's wait and release for the tests, and a way to
// tell that a call is still blocked.
#ifndef TESMO_KEYED_CALLS_H
#define TESMO_KEYED_CALLS_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tesmo.h"
#include "test_support.h"

namespace test_support {

// A native timeout: no limit, or a signed count of 100-ns units.
struct Timeout {
    bool Limited;
    int64_t Units;
};

constexpr Timeout NoLimit{false, 0};
constexpr Timeout Poll{true, 0};
constexpr Timeout Units(int64_t units)
{
    return {true, units};
}
constexpr Timeout Milliseconds(int64_t milliseconds)
{
    return {true, -milliseconds * UnitsPerMillisecond};
}
// Long enough for any partner on a loaded machine, short enough that a broken
// test ends.
constexpr Timeout Patient = Milliseconds(20000);

enum class Side { Wait, Release };

inline const char* SideName(Side side)
{
    return side == Side::Wait ? "wait" : "release";
}
inline Side Opposite(Side side)
{
    return side == Side::Wait ? Side::Release : Side::Wait;
}

inline PVOID KeyOf(uintptr_t key)
{
    return reinterpret_cast<PVOID>(key);
}

// Calls wait or release. The module copies the timeout out whole, so a plain
// 64-bit integer serves as the LARGE_INTEGER it points to.
inline NTSTATUS Call(Side side, uintptr_t key, Timeout timeout = NoLimit, bool alertable = false,
                     HANDLE handle = nullptr)
{
    int64_t units = timeout.Units;
    PLARGE_INTEGER pointer = timeout.Limited ? reinterpret_cast<PLARGE_INTEGER>(&units) : nullptr;
    BOOLEAN flag = alertable ? 1 : 0;
    return side == Side::Wait ? NtWaitForKeyedEvent(handle, KeyOf(key), flag, pointer)
                              : NtReleaseKeyedEvent(handle, KeyOf(key), flag, pointer);
}

inline NTSTATUS Wait(uintptr_t key, Timeout timeout = NoLimit, bool alertable = false)
{
    return Call(Side::Wait, key, timeout, alertable);
}

inline NTSTATUS Release(uintptr_t key, Timeout timeout = NoLimit, bool alertable = false)
{
    return Call(Side::Release, key, timeout, alertable);
}

// How long a newly started call is given to reach its queue before the test
// goes on. Queue order can only be arranged this way from outside the module.
constexpr uint32_t SettleMilliseconds = 100;

// How long a call that should stay blocked is watched before the test decides
// that it has.
constexpr uint32_t StaysBlockedMilliseconds = 300;

// Returns once flag is set, checking every millisecond. Sleeps without being
// alertable, so APCs queued to the calling thread stay queued.
inline void WaitUntilSet(const std::atomic<bool>& flag)
{
    while (!flag.load()) {
        SleepMilliseconds(1);
    }
}

// As WaitUntilSet, for at most milliseconds; true if flag was set by then.
inline bool SetWithin(const std::atomic<bool>& flag, uint32_t milliseconds)
{
    for (const uint64_t start = NowMilliseconds(); !flag.load();) {
        if (NowMilliseconds() - start >= milliseconds) {
            return false;
        }
        SleepMilliseconds(1);
    }
    return true;
}

// A wait or release made on a thread of its own. After its status is in,
// `then` (if given) runs on the same thread: for checks that must be made by
// the thread that made the call.
class BackgroundCall {
public:
    BackgroundCall(Side side, uintptr_t key, Timeout timeout = NoLimit, bool alertable = false,
                   std::function<void()> then = nullptr)
    {
        thread_ = StartThread([this, side, key, timeout, alertable, then] {
            status_.store(Call(side, key, timeout, alertable));
            returned_.store(true);
            if (then) {
                then();
            }
        });
    }

    BackgroundCall(const BackgroundCall&) = delete;
    BackgroundCall& operator=(const BackgroundCall&) = delete;

    // A call still blocked here would outlive the object it reports to.
    ~BackgroundCall()
    {
        if (thread_ != nullptr && !JoinThreadWithin(thread_, JoinMilliseconds)) {
            std::fprintf(stderr, "a background call never returned\n");
            std::abort();
        }
    }

    TestThread* Thread() const { return thread_; }

    bool HasReturned() const { return returned_.load(); }

    // True if the call is still blocked after StaysBlockedMilliseconds.
    bool StaysBlocked() const
    {
        SleepMilliseconds(StaysBlockedMilliseconds);
        return !returned_.load();
    }

    // Waits (generously) for the thread to end and returns the call's status;
    // -1 if it never returned.
    NTSTATUS Finish()
    {
        if (thread_ != nullptr && JoinThreadWithin(thread_, JoinMilliseconds)) {
            thread_ = nullptr;
        }
        return returned_.load() ? status_.load() : -1;
    }

private:
    TestThread* thread_ = nullptr;
    std::atomic<bool> returned_{false};
    std::atomic<NTSTATUS> status_{-1};
};

}  // namespace test_support

#endif
