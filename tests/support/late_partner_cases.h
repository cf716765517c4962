/* SPDX-License-Identifier: MIT */
// The ways a blocked call's wait can end without its signal, for the tests
// of a partner that takes the call's block after the wait has ended and
// before the call has taken the queue lock again.
#ifndef TESMO_LATE_PARTNER_CASES_H
#define TESMO_LATE_PARTNER_CASES_H

#include <cstdint>

#include "kernel_faults.h"
#include "keyed_calls.h"

namespace test_support {

enum class WaitEnd { Timeout, Apc, Failure };

struct LatePartnerCase {
    const char* Name;
    Side Caller;
    WaitEnd End;
    uint32_t WaitResult;  // what the caller's kernel wait returns
};

inline const LatePartnerCase LatePartnerCases[] = {
    {"WaitEndedByTimeout", Side::Wait, WaitEnd::Timeout, WaitTimeout},
    {"ReleaseEndedByTimeout", Side::Release, WaitEnd::Timeout, WaitTimeout},
    {"WaitEndedByApc", Side::Wait, WaitEnd::Apc, WaitIoCompletion},
    {"ReleaseEndedByApc", Side::Release, WaitEnd::Apc, WaitIoCompletion},
    {"WaitEndedByFailure", Side::Wait, WaitEnd::Failure, WaitFailed},
    {"ReleaseEndedByFailure", Side::Release, WaitEnd::Failure, WaitFailed},
};

// Makes the case's call on key from the calling thread. Its first wait ends
// by itself for a timeout and a failure; for an APC, the test queues one to
// the thread once the call has blocked.
inline NTSTATUS CallEndedAs(const LatePartnerCase& c, uintptr_t key)
{
    if (c.End == WaitEnd::Failure) {
        ForceWaitResults(1, WaitFailed);
    }
    const Timeout timeout = c.End == WaitEnd::Timeout ? Milliseconds(20) : Patient;
    return Call(c.Caller, key, timeout, c.End == WaitEnd::Apc);
}

}  // namespace test_support

#endif
