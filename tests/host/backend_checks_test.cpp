// SPDX-License-Identifier: MIT
// The rules the host backend checks as it runs. A break of the lock rule
// stops the program with a message naming it, which is how a module that
// waits under its lock is caught in the host suites.
#include <gtest/gtest.h>

#include <cstdlib>

#include "case_names.h"
#include "kernel_services.h"

using test_support::CaseName;

namespace {

// A lock and an event of the test's own, used as the module uses its own.
struct LockAndEvent {
    KernelLock Lock{};
    HANDLE Event = nullptr;

    LockAndEvent()
    {
        if (!TryInitializeLock(&Lock)) {
            std::abort();
        }
        Event = CreateAutoResetEvent();
    }
    ~LockAndEvent()
    {
        CloseEvent(Event);
        DeleteLock(&Lock);
    }
    LockAndEvent(const LockAndEvent&) = delete;
    LockAndEvent& operator=(const LockAndEvent&) = delete;
};

constexpr const char* LockRule = "a thread that holds a lock waits on an event that is not signalled";

struct BrokenRuleCase {
    const char* Name;
    void (*Break)(LockAndEvent& objects);
    const char* Message;
};

class BackendChecksDeathTest : public testing::TestWithParam<BrokenRuleCase> {};

TEST_P(BackendChecksDeathTest, StopsTheProgramNamingTheRule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BrokenRuleCase& c = GetParam();
    EXPECT_DEATH(
        {
            LockAndEvent objects;
            c.Break(objects);
        },
        c.Message);
}

INSTANTIATE_TEST_SUITE_P(Backend, BackendChecksDeathTest,
                         testing::Values(BrokenRuleCase{"PollUnderTheLock",
                                                        [](LockAndEvent& o) {
                                                            EnterLock(&o.Lock);
                                                            WaitForEvent(o.Event, 0, false);
                                                        },
                                                        LockRule},
                                         BrokenRuleCase{"ConsumingAWakeUpNotGivenUnderTheLock",
                                                        [](LockAndEvent& o) {
                                                            EnterLock(&o.Lock);
                                                            ConsumeSignal(o.Event);
                                                        },
                                                        LockRule},
                                         BrokenRuleCase{"EnteringTheLockTwice",
                                                        [](LockAndEvent& o) {
                                                            EnterLock(&o.Lock);
                                                            EnterLock(&o.Lock);
                                                        },
                                                        "the thread holds the lock already"},
                                         BrokenRuleCase{"LeavingALockNotHeld",
                                                        [](LockAndEvent& o) { LeaveLock(&o.Lock); },
                                                        "the thread does not hold the lock"}),
                         CaseName{});

// The one wait allowed under the lock: it consumes a wake-up already given.
TEST(BackendChecks, ConsumingAGivenWakeUpUnderTheLockIsAllowed)
{
    LockAndEvent objects;
    SignalEvent(objects.Event);
    EnterLock(&objects.Lock);
    ConsumeSignal(objects.Event);
    LeaveLock(&objects.Lock);
    EXPECT_EQ(WaitForEvent(objects.Event, 0, false), WAIT_TIMEOUT) << "the wake-up was not consumed";
}

}  // namespace
