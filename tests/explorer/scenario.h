/* SPDX-License-Identifier: MIT */
// Scenarios for the schedule explorer: a few threads, each making a short
// list of waits and releases, with the APCs that may be delivered to them.
//
// Written notation, used in scenario names and traces:
//   call    W or R (wait, release), key A or B, then
//           nothing (no timeout), /0 (zero timeout) or /t (a finite one),
//           * if alertable, ~ if its kernel wait may fail.        WA/t*
//   thread  its calls, comma-separated; "nomem:" in front if its event
//           creations may fail; "apc{...}" after, per APC queued to it, with
//           the calls the APC makes, and "exit" last if the APC then ends
//           the thread.                                 nomem:WA,RB/0  WA* apc{exit}
//   scenario its threads, separated by " | ".                     WA/t* apc{} | RA
#ifndef TESMO_EXPLORER_SCENARIO_H
#define TESMO_EXPLORER_SCENARIO_H

#include <stdint.h>

#include <string>
#include <vector>

enum class Side : uint8_t { Wait, Release };
enum class TimeoutKind : uint8_t { None, Zero, Finite };

struct CallPlan {
    Side CallSide;
    int Key;  // 0 for A, 1 for B
    TimeoutKind Timeout;
    bool Alertable;
    bool WaitMayFail;
};

// A user APC: the calls it makes, one after the other, inside the alertable
// wait it interrupts; then, if EndsThread, it ends its thread there, as
// ExitThread does: the thread's detach runs on it, inside the APC, with every
// frame of the thread still live, and the thread is gone for good (the calls
// it interrupted never return, and APCs not yet run are dropped).
struct ApcPlan {
    std::vector<CallPlan> Calls;
    bool EndsThread;
};

struct ThreadPlan {
    std::vector<CallPlan> Calls;
    // APCs queued to the thread from its start, delivered in order, each at
    // most once, whenever the explorer chooses, into an alertable wait.
    std::vector<ApcPlan> Apcs;
    bool CreateMayFail = false;
};

struct Scenario {
    std::string Family;
    std::vector<ThreadPlan> Threads;
};

constexpr int ScenarioKeyCount = 2;
uintptr_t KeyValue(int key);
char KeyLetter(int key);

std::string DescribeCall(const CallPlan& call);
std::string DescribeScenario(const Scenario& scenario);

// The suite: every scenario `make explore` runs.
std::vector<Scenario> BuiltInScenarios();

// Scenarios in which the consuming wait of a late-matched block matters: a
// kernel whose ConsumeSignal does nothing must fail them.
std::vector<Scenario> ConsumeSignalScenarios();

#endif
