// SPDX-License-Identifier: MIT
#include "scenario.h"

#include <algorithm>
#include <set>

uintptr_t KeyValue(int key)
{
    return key == 0 ? 0xA000u : 0xB000u;
}

char KeyLetter(int key)
{
    return static_cast<char>('A' + key);
}

std::string DescribeCall(const CallPlan& call)
{
    std::string text;
    text += call.CallSide == Side::Wait ? 'W' : 'R';
    text += KeyLetter(call.Key);
    if (call.Timeout == TimeoutKind::Zero) {
        text += "/0";
    } else if (call.Timeout == TimeoutKind::Finite) {
        text += "/t";
    }
    if (call.Alertable) {
        text += '*';
    }
    if (call.WaitMayFail) {
        text += '~';
    }
    return text;
}

static std::string DescribeCalls(const std::vector<CallPlan>& calls)
{
    std::string text;
    for (const CallPlan& call : calls) {
        text += (text.empty() ? "" : ",") + DescribeCall(call);
    }
    return text;
}

static std::string DescribeThread(const ThreadPlan& thread)
{
    std::string text = thread.CreateMayFail ? "nomem:" : "";
    text += DescribeCalls(thread.Calls);
    for (const ApcPlan& apc : thread.Apcs) {
        const std::string calls = DescribeCalls(apc.Calls);
        text += " apc{" + calls + (apc.EndsThread ? (calls.empty() ? "exit" : ",exit") : "") + "}";
    }
    return text;
}

std::string DescribeScenario(const Scenario& scenario)
{
    std::string text;
    for (const ThreadPlan& thread : scenario.Threads) {
        text += (text.empty() ? "" : " | ") + DescribeThread(thread);
    }
    return text;
}

namespace {

constexpr TimeoutKind AllTimeouts[] = {TimeoutKind::None, TimeoutKind::Zero, TimeoutKind::Finite};

CallPlan MakeCall(Side side, int key, TimeoutKind timeout, bool alertable = false, bool mayFail = false)
{
    return {side, key, timeout, alertable, mayFail};
}

Side Opposite(Side side)
{
    return side == Side::Wait ? Side::Release : Side::Wait;
}

// An APC that makes `calls` and returns.
ApcPlan Apc(std::vector<CallPlan> calls = {})
{
    return {std::move(calls), false};
}

// An APC that makes `calls` and then ends its thread.
ApcPlan ExitingApc(std::vector<CallPlan> calls = {})
{
    return {std::move(calls), true};
}

// Every call over both sides, both keys, the three timeouts, and alertable or
// not.
std::vector<CallPlan> AllCalls()
{
    std::vector<CallPlan> calls;
    for (Side side : {Side::Wait, Side::Release}) {
        for (int key = 0; key < ScenarioKeyCount; ++key) {
            for (TimeoutKind timeout : AllTimeouts) {
                for (bool alertable : {false, true}) {
                    calls.push_back(MakeCall(side, key, timeout, alertable));
                }
            }
        }
    }
    return calls;
}

// A thread making `calls`; one (empty) user APC is queued to it if any of its
// calls is alertable, so that the APC may end any of them.
ThreadPlan PlainThread(std::vector<CallPlan> calls)
{
    ThreadPlan thread{std::move(calls), {}};
    for (const CallPlan& call : thread.Calls) {
        if (call.Alertable) {
            thread.Apcs.push_back(Apc());
            break;
        }
    }
    return thread;
}

// `thread`, its event creations allowed to fail.
ThreadPlan CreationMayFail(ThreadPlan thread)
{
    thread.CreateMayFail = true;
    return thread;
}

// Renames keys in order of first use, so that scenarios that differ only in
// the names of their keys compare equal.
std::vector<ThreadPlan> RenameKeys(std::vector<ThreadPlan> threads)
{
    int rename[ScenarioKeyCount];
    std::fill(std::begin(rename), std::end(rename), -1);
    int next = 0;
    auto map = [&](CallPlan& call) {
        if (rename[call.Key] < 0) {
            rename[call.Key] = next++;
        }
        call.Key = rename[call.Key];
    };
    for (ThreadPlan& thread : threads) {
        for (CallPlan& call : thread.Calls) {
            map(call);
        }
        for (ApcPlan& apc : thread.Apcs) {
            for (CallPlan& call : apc.Calls) {
                map(call);
            }
        }
    }
    return threads;
}

// Collects scenarios, keeping one of each set that differ only by the order
// of their threads or the names of their keys.
class ScenarioSet {
public:
    explicit ScenarioSet(std::vector<Scenario>& out) : out_(out) {}

    void Add(const std::string& family, std::vector<ThreadPlan> threads)
    {
        std::vector<size_t> order(threads.size());
        for (size_t index = 0; index < order.size(); ++index) {
            order[index] = index;
        }
        std::string canonical;
        do {
            std::vector<ThreadPlan> permuted;
            for (size_t index : order) {
                permuted.push_back(threads[index]);
            }
            const std::string text = DescribeScenario({family, RenameKeys(permuted)});
            if (canonical.empty() || text < canonical) {
                canonical = text;
            }
        } while (std::next_permutation(order.begin(), order.end()));
        if (seen_.insert(canonical).second) {
            out_.push_back({family, RenameKeys(std::move(threads))});
        }
    }

private:
    std::vector<Scenario>& out_;
    std::set<std::string> seen_;
};

// Two and three threads, each making one or two calls drawn from every
// combination of side, key, timeout and alertable.
void AddCombinations(ScenarioSet& set)
{
    const std::vector<CallPlan> calls = AllCalls();
    std::vector<std::vector<CallPlan>> pairs;
    for (const CallPlan& first : calls) {
        for (const CallPlan& second : calls) {
            pairs.push_back({first, second});
        }
    }
    for (const CallPlan& first : calls) {
        for (const CallPlan& second : calls) {
            set.Add("2 threads x 1 call", {PlainThread({first}), PlainThread({second})});
        }
    }
    for (const std::vector<CallPlan>& two : pairs) {
        for (const CallPlan& one : calls) {
            set.Add("2 threads x 2+1 calls", {PlainThread(two), PlainThread({one})});
        }
    }
    for (const std::vector<CallPlan>& two : pairs) {
        for (const std::vector<CallPlan>& other : pairs) {
            set.Add("2 threads x 2 calls", {PlainThread(two), PlainThread(other)});
        }
    }
    for (const CallPlan& first : calls) {
        for (const CallPlan& second : calls) {
            for (const CallPlan& third : calls) {
                set.Add("3 threads x 1 call", {PlainThread({first}), PlainThread({second}), PlainThread({third})});
            }
        }
    }
}

// A thread in an alertable wait on A receives an APC that itself waits or
// releases; partners for the interrupted call and for the nested one.
void AddNestedCalls(ScenarioSet& set)
{
    for (Side outer : {Side::Wait, Side::Release}) {
        for (TimeoutKind outerTimeout : {TimeoutKind::None, TimeoutKind::Finite}) {
            for (Side nested : {Side::Wait, Side::Release}) {
                for (int nestedKey = 0; nestedKey < ScenarioKeyCount; ++nestedKey) {
                    for (TimeoutKind nestedTimeout : AllTimeouts) {
                        const CallPlan inner = MakeCall(nested, nestedKey, nestedTimeout);
                        ThreadPlan interrupted{{MakeCall(outer, 0, outerTimeout, true)}, {Apc({inner})}};
                        const ThreadPlan outerPartner = PlainThread({MakeCall(Opposite(outer), 0, TimeoutKind::None)});
                        const ThreadPlan nestedPartner = PlainThread(
                            {MakeCall(Opposite(nested), nestedKey, TimeoutKind::None)});
                        set.Add("nested call from an APC", {interrupted, outerPartner});
                        set.Add("nested call from an APC", {interrupted, outerPartner, nestedPartner});
                    }
                }
                // The nested call is alertable too, and a second APC may end it.
                ThreadPlan twice{{MakeCall(outer, 0, outerTimeout, true)},
                                 {Apc({MakeCall(nested, 1, TimeoutKind::None, true)}), Apc()}};
                set.Add("nested call from an APC",
                        {twice, PlainThread({MakeCall(Opposite(outer), 0, TimeoutKind::None)}),
                         PlainThread({MakeCall(Opposite(nested), 1, TimeoutKind::None)})});
            }
        }
    }
    // An APC that makes two calls, the first matching the interrupted call.
    for (Side outer : {Side::Wait, Side::Release}) {
        ThreadPlan thread{
            {MakeCall(outer, 0, TimeoutKind::None, true)},
            {Apc({MakeCall(Opposite(outer), 0, TimeoutKind::Zero), MakeCall(outer, 1, TimeoutKind::None)})}};
        set.Add("nested call from an APC", {thread, PlainThread({MakeCall(Opposite(outer), 1, TimeoutKind::None)})});
    }
    for (Side outer : {Side::Wait, Side::Release}) {
        const ThreadPlan outerPartner = PlainThread({MakeCall(Opposite(outer), 0, TimeoutKind::None)});
        for (Side first : {Side::Wait, Side::Release}) {
            // An APC that makes two calls on B one after the other, each
            // blocking until its own partner comes; the second is nested still
            // and must neither take nor give the interrupted call's wake-up.
            for (Side second : {Side::Wait, Side::Release}) {
                ThreadPlan thread{
                    {MakeCall(outer, 0, TimeoutKind::None, true)},
                    {Apc({MakeCall(first, 1, TimeoutKind::None), MakeCall(second, 1, TimeoutKind::None)})}};
                const ThreadPlan partners = PlainThread({MakeCall(Opposite(first), 1, TimeoutKind::None),
                                                         MakeCall(Opposite(second), 1, TimeoutKind::None)});
                set.Add("nested call from an APC", {thread, outerPartner, partners});
            }
            // An alertable nested call interrupted in turn by a second APC,
            // whose own call matches the outermost call or the nested one.
            for (const CallPlan& innermost :
                 {MakeCall(Opposite(outer), 0, TimeoutKind::Zero), MakeCall(Opposite(first), 1, TimeoutKind::Zero)}) {
                ThreadPlan thread{{MakeCall(outer, 0, TimeoutKind::None, true)},
                                  {Apc({MakeCall(first, 1, TimeoutKind::None, true)}), Apc({innermost})}};
                const ThreadPlan nestedPartner = PlainThread({MakeCall(Opposite(first), 1, TimeoutKind::None)});
                set.Add("nested call from an APC", {thread, outerPartner, nestedPartner});
            }
        }
    }
}

// A thread ends from inside an APC that interrupted an alertable wait or
// release of its own (ExitThread in a user APC), against partners with each
// timeout, so that one may match the thread's block just before the detach, or
// come after it. The ending APC may also run inside a nested alertable call
// made by an earlier APC, or after a call of its own that matched the call it
// interrupted.
void AddThreadEnds(ScenarioSet& set)
{
    const std::string family = "thread ends in an APC";
    for (Side side : {Side::Wait, Side::Release}) {
        for (TimeoutKind timeout : AllTimeouts) {
            const ThreadPlan ending{{MakeCall(side, 0, timeout, true)}, {ExitingApc()}};
            for (TimeoutKind partnerTimeout : AllTimeouts) {
                set.Add(family, {ending, PlainThread({MakeCall(Opposite(side), 0, partnerTimeout)})});
            }
        }
        // The APC first matches the very call it interrupted, then ends the
        // thread; a partner races it for that call.
        const ThreadPlan selfTaking{{MakeCall(side, 0, TimeoutKind::None, true)},
                                    {ExitingApc({MakeCall(Opposite(side), 0, TimeoutKind::Zero)})}};
        set.Add(family, {selfTaking, PlainThread({MakeCall(Opposite(side), 0, TimeoutKind::Zero)})});
        // The APC may come in the first call or in the second.
        const ThreadPlan twoCalls{
            {MakeCall(side, 0, TimeoutKind::Finite, true), MakeCall(side, 0, TimeoutKind::None, true)}, {ExitingApc()}};
        set.Add(family, {twoCalls, PlainThread({MakeCall(Opposite(side), 0, TimeoutKind::None),
                                                MakeCall(Opposite(side), 0, TimeoutKind::Zero)})});
        // The ending APC inside a nested alertable call on B that an earlier
        // APC made (or in the outer wait, once that call has returned).
        for (Side nested : {Side::Wait, Side::Release}) {
            const ThreadPlan ending{{MakeCall(side, 0, TimeoutKind::None, true)},
                                    {Apc({MakeCall(nested, 1, TimeoutKind::None, true)}), ExitingApc()}};
            for (TimeoutKind outerPartnerTimeout : AllTimeouts) {
                for (TimeoutKind nestedPartnerTimeout : AllTimeouts) {
                    set.Add(family, {ending, PlainThread({MakeCall(Opposite(side), 0, outerPartnerTimeout)}),
                                     PlainThread({MakeCall(Opposite(nested), 1, nestedPartnerTimeout)})});
                }
            }
        }
    }
}

// Event creation may fail on a thread: its first call (and a retry) against
// a partner, and a nested call whose own event cannot be made.
void AddCreateFailures(ScenarioSet& set)
{
    for (Side side : {Side::Wait, Side::Release}) {
        for (TimeoutKind timeout : {TimeoutKind::None, TimeoutKind::Finite}) {
            for (TimeoutKind partnerTimeout : AllTimeouts) {
                const CallPlan call = MakeCall(side, 0, timeout);
                const ThreadPlan partner = PlainThread({MakeCall(Opposite(side), 0, partnerTimeout)});
                set.Add("event creation fails", {CreationMayFail({{call}, {}}), partner});
                set.Add("event creation fails", {CreationMayFail({{call, call}, {}}), partner});
            }
        }
        for (Side nested : {Side::Wait, Side::Release}) {
            const ThreadPlan thread = CreationMayFail(
                {{MakeCall(side, 0, TimeoutKind::None, true)}, {Apc({MakeCall(nested, 1, TimeoutKind::Finite)})}});
            set.Add("event creation fails", {thread, PlainThread({MakeCall(Opposite(side), 0, TimeoutKind::None)}),
                                             PlainThread({MakeCall(Opposite(nested), 1, TimeoutKind::Zero)})});
        }
    }
}

// The kernel wait may fail: alone, as a partner matches the block, and followed
// by a poll that shows whether a wake-up was left behind.
void AddWaitFailures(ScenarioSet& set)
{
    for (Side side : {Side::Wait, Side::Release}) {
        for (TimeoutKind timeout : {TimeoutKind::None, TimeoutKind::Zero, TimeoutKind::Finite}) {
            for (bool alertable : {false, true}) {
                for (TimeoutKind partnerTimeout : AllTimeouts) {
                    const CallPlan call = MakeCall(side, 0, timeout, alertable, true);
                    const CallPlan poll = MakeCall(side, 1, TimeoutKind::Zero);
                    const ThreadPlan partner = PlainThread({MakeCall(Opposite(side), 0, partnerTimeout)});
                    set.Add("wait fails", {PlainThread({call}), partner});
                    set.Add("wait fails", {PlainThread({call, poll}), partner});
                }
            }
        }
    }
}

}  // namespace

std::vector<Scenario> BuiltInScenarios()
{
    std::vector<Scenario> scenarios;
    ScenarioSet set(scenarios);
    AddCombinations(set);
    AddNestedCalls(set);
    AddThreadEnds(set);
    AddCreateFailures(set);
    AddWaitFailures(set);
    return scenarios;
}

std::vector<Scenario> ConsumeSignalScenarios()
{
    std::vector<Scenario> scenarios;
    ScenarioSet set(scenarios);
    // A wait whose timeout elapses just as a release matches it.
    set.Add("late-taken wait", {PlainThread({MakeCall(Side::Wait, 0, TimeoutKind::Finite)}),
                                PlainThread({MakeCall(Side::Release, 0, TimeoutKind::None)})});
    // The same for an APC, with a second call that would pair with nothing.
    set.Add("late-taken wait", {PlainThread({MakeCall(Side::Release, 0, TimeoutKind::None, true),
                                             MakeCall(Side::Release, 1, TimeoutKind::Zero)}),
                                PlainThread({MakeCall(Side::Wait, 0, TimeoutKind::None)})});
    return scenarios;
}
