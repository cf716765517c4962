// SPDX-License-Identifier: MIT
// The scheduler: runs one schedule of a scenario on the model threads of the
// explorer backend. It supplies the backend's hooks (what each model thread
// does: the scenario's calls, its APCs, the ways a step may go), offers the
// search the options at every scheduling point, runs the one chosen, and at
// every point has the run state learn what the step did and the checks judge
// it (run_state.h), as each call returns and at the end.
#include "run_state.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "dll_main.h"
#include "reduction.h"
#include "tesmo.h"
#include "time_units.h"

namespace {

constexpr int64_t FiniteTimeoutUnits = -5 * test_support::UnitsPerMillisecond;  // 5 ms

bool ApcPending(int thread)
{
    return static_cast<size_t>(Run.Threads[thread].ApcsDelivered) < PlanOfThread(thread).Apcs.size();
}

bool InnermostWaitMayFail(int thread)
{
    const int call = Innermost(thread);
    return call != NoCall && Run.Calls[call].Plan->WaitMayFail;
}

// ---- What the model threads do (the backend's hooks) ----

void MakeCall(int thread, const CallPlan& plan, int interrupted)
{
    ThreadRecord& record = Run.Threads[thread];
    if (Run.CallCount == MaxCalls || record.ActiveCount == MaxNesting) {
        Report("the scenario makes more calls than the explorer records");
        return;
    }
    const int id = Run.CallCount++;
    CallRecord& call = Run.Calls[id];
    call = {};
    call.Plan = &plan;
    call.Thread = thread;
    call.Ordinal = record.CallsMade++;
    call.Interrupted = interrupted;
    record.Active[record.ActiveCount++] = id;
    if (Account.Describing) {
        Log("T%d calls %s%s", thread, DescribeCall(plan).c_str(), interrupted != NoCall ? " from the APC" : "");
    }

    int64_t units = plan.Timeout == TimeoutKind::Zero ? 0 : FiniteTimeoutUnits;
    // The module copies the timeout out whole: a 64-bit integer serves.
    PLARGE_INTEGER timeout = plan.Timeout == TimeoutKind::None ? nullptr : reinterpret_cast<PLARGE_INTEGER>(&units);
    const BOOLEAN alertable = plan.Alertable ? 1 : 0;
    PVOID key = reinterpret_cast<PVOID>(KeyValue(plan.Key));
    const NTSTATUS status = plan.CallSide == Side::Wait ? NtWaitForKeyedEvent(nullptr, key, alertable, timeout)
                                                        : NtReleaseKeyedEvent(nullptr, key, alertable, timeout);
    --record.ActiveCount;
    call.Done = true;
    call.Status = status;
    if (Account.Describing) {
        Log("T%d's %s returns %s", thread, DescribeCall(plan).c_str(), StatusName(status));
    }
    CheckReturn(id);
}

void ThreadBody(int thread)
{
    if (DllMain(nullptr, DLL_THREAD_ATTACH, nullptr) == 0) {
        Report("DllMain refused a thread attach");
    }
    for (const CallPlan& call : PlanOfThread(thread).Calls) {
        MakeCall(thread, call, NoCall);
    }
    if (DllMain(nullptr, DLL_THREAD_DETACH, nullptr) == 0) {
        Report("DllMain refused a thread detach");
    }
    Log("T%d ends", thread);
}

bool CreateFails(int thread)
{
    if (thread == ModelMainThread || !PlanOfThread(thread).CreateMayFail) {
        return false;
    }
    const bool fails = Choose(2) == 1;
    Log("T%d: CreateEvent %s", thread, fails ? "fails" : "succeeds");
    return fails;
}

ModelWake PollOutcome(int thread, bool alertable)
{
    ModelWake outcomes[3];
    int count = 0;
    outcomes[count++] = ModelWake::Timeout;
    if (alertable && ApcPending(thread)) {
        outcomes[count++] = ModelWake::Apc;
    }
    if (InnermostWaitMayFail(thread)) {
        outcomes[count++] = ModelWake::Failure;
    }
    const ModelWake outcome = outcomes[Choose(count)];
    Log("T%d: the zero-length wait %s", thread,
        outcome == ModelWake::Timeout ? "times out"
        : outcome == ModelWake::Apc   ? "receives an APC"
                                      : "fails");
    return outcome;
}

// The APC ends its thread where it stands, as ExitThread does: the loader's
// thread detach runs on the thread, inside the APC, with the frames of the
// calls it interrupted still live on the thread's stack; then the thread is
// gone. Those calls never return; the APCs not yet run are dropped.
[[noreturn]] void ExitThreadInApc(int thread)
{
    ThreadRecord& record = Run.Threads[thread];
    Log("T%d's APC ends the thread: its thread detach", thread);
    record.EndingInApc = true;
    if (DllMain(nullptr, DLL_THREAD_DETACH, nullptr) == 0) {
        Report("DllMain refused a thread detach");
    }
    record.EndingInApc = false;
    for (int level = 0; level < record.ActiveCount; ++level) {
        Run.Calls[record.Active[level]].Abandoned = true;
        if (Account.Describing) {
            Log("%s never returns", NameOfCall(record.Active[level]).c_str());
        }
    }
    record.ActiveCount = 0;
    // Checked next at the scheduling point after this step.
    record.EndedInApcAt = Run.Point + 1;
    Log("T%d ends, inside its APC", thread);
    ModelEndThread();
}

void RunApc(int thread)
{
    ThreadRecord& record = Run.Threads[thread];
    const int interrupted = Innermost(thread);
    const ApcPlan& apc = PlanOfThread(thread).Apcs[static_cast<size_t>(record.ApcsDelivered++)];
    if (Account.Describing) {
        Log("T%d runs an APC inside the wait of %s", thread, NameOfCall(interrupted).c_str());
    }
    for (const CallPlan& call : apc.Calls) {
        MakeCall(thread, call, interrupted);
    }
    if (apc.EndsThread) {
        ExitThreadInApc(thread);
    }
    Log("T%d's APC returns", thread);
}

void Misuse(int thread, const char* what)
{
    Report("T%d misused the kernel: %s", thread, what);
}

// ---- The options at a scheduling point ----

bool CanRun(int thread)
{
    const ModelThread& model = World.Threads[thread];
    if (model.State != ModelThreadState::Ready) {
        return false;
    }
    if (model.Op == ModelOp::EnterLock) {
        const int owner = ModelLockOf(model.OpLock)->Owner;
        return owner == ModelNoThread || owner == thread;
    }
    return true;
}

Footprint FootprintOf(int thread, ModelWake wake)
{
    const ModelThread& model = World.Threads[thread];
    if (wake != ModelWake::None) {
        return {Footprint::Event, model.WaitEvent};
    }
    switch (model.Op) {
    case ModelOp::EnterLock:
    case ModelOp::LeaveLock: return {Footprint::Lock, model.OpLock};
    case ModelOp::SignalEvent:
    case ModelOp::WaitForEvent:
    case ModelOp::ConsumeSignal:
    case ModelOp::CloseEvent: return {Footprint::Event, model.OpEvent};
    default:
        // Start, ResumeFromWait and the private operations: the step goes on
        // to the thread's next shared operation and stops before it.
        return {Footprint::Nothing, nullptr};
    }
}

int EnabledOptions(int current, int preemptions, Option* options)
{
    const bool currentCanRun = current > 0 && CanRun(current);
    const int bound = Run.Options->PreemptionBound;
    const bool mayPreempt = bound < 0 || preemptions < bound;
    int count = 0;
    auto add = [&](int thread, ModelWake wake) {
        const bool preempts = currentCanRun && !(thread == current && wake == ModelWake::None);
        if (!preempts || mayPreempt) {
            options[count++] = {thread, wake, preempts, FootprintOf(thread, wake)};
        }
    };
    if (currentCanRun) {
        add(current, ModelWake::None);
    }
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        if (thread != current && CanRun(thread)) {
            add(thread, ModelWake::None);
        }
    }
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        const ModelThread& model = World.Threads[thread];
        if (model.State != ModelThreadState::Blocked) {
            continue;
        }
        if (!model.WaitConsumes && model.WaitMilliseconds != INFINITE) {
            add(thread, ModelWake::Timeout);
        }
        if (model.WaitAlertable && ApcPending(thread)) {
            add(thread, ModelWake::Apc);
        }
        if (!model.WaitConsumes && InnermostWaitMayFail(thread)) {
            add(thread, ModelWake::Failure);
        }
    }
    return count;
}

// ---- One schedule ----

void LogStep(const Option& option)
{
    if (!Account.Describing) {
        return;
    }
    const int thread = option.Thread;
    const ModelThread& model = World.Threads[thread];
    const char* preempt = option.Preempts ? "  [preemption]" : "";
    switch (option.Wake) {
    case ModelWake::Timeout:
        Log("T%d: its wait on %s times out%s", thread, NameOfEvent(model.WaitEvent).c_str(), preempt);
        return;
    case ModelWake::Apc:
        Log("T%d: a user APC ends its alertable wait on %s%s", thread, NameOfEvent(model.WaitEvent).c_str(), preempt);
        return;
    case ModelWake::Failure:
        Log("T%d: its wait on %s fails%s", thread, NameOfEvent(model.WaitEvent).c_str(), preempt);
        return;
    default: break;
    }
    std::string what = ModelOpName(model.Op);
    switch (model.Op) {
    case ModelOp::Start: what = "starts"; break;
    case ModelOp::ResumeFromWait:
        what = "returns from its wait on " + NameOfEvent(model.OpEvent) + ", signalled";
        break;
    case ModelOp::EnterLock:
    case ModelOp::LeaveLock: what += "(QueueLock)"; break;
    case ModelOp::SignalEvent: {
        what += "(" + NameOfEvent(model.OpEvent) + ")";
        for (int other = 1; other < World.ThreadCount; ++other) {
            if (World.Threads[other].State == ModelThreadState::Blocked &&
                World.Threads[other].WaitEvent == model.OpEvent) {
                what += ": wakes T" + std::to_string(other);
            }
        }
        break;
    }
    case ModelOp::WaitForEvent:
    case ModelOp::ConsumeSignal:
    case ModelOp::CloseEvent: {
        const ModelEvent* event = ModelEventOf(model.OpEvent);
        what += "(" + NameOfEvent(model.OpEvent);
        if (model.Op == ModelOp::WaitForEvent) {
            what += model.OpMilliseconds == INFINITE ? ", INFINITE"
                                                     : ", " + std::to_string(model.OpMilliseconds) + " ms";
            what += model.OpAlertable ? ", alertable" : "";
        } else if (model.Op == ModelOp::ConsumeSignal) {
            what += ", INFINITE";
        }
        what += event != nullptr && event->Signalled ? "): signalled" : ")";
        break;
    }
    default: break;
    }
    Log("T%d: %s%s", thread, what.c_str(), preempt);
}

// The steps after the process attach, up to the point where no choice is
// left, a finding, or a point the search cuts short.
void RunSteps()
{
    int current = ModelNoThread;
    int ran = ModelNoThread;
    int preemptions = 0;
    Option options[MaxOptions];
    while (!World.Aborted && !Account.Found) {
        LearnStep(ran);
        CheckPoint(ran);
        if (Account.Found) {
            return;
        }
        // A thread's private operations commute with everything other threads
        // do: another thread running there adds no new behaviour.
        if (ran > 0 && !Run.Options->EveryOperation && World.Threads[ran].State == ModelThreadState::Ready &&
            ModelOpIsPrivate(World.Threads[ran].Op)) {
            Option step{};  // the thread goes on: no preemption, nothing shared touched
            step.Thread = ran;
            step.Wake = ModelWake::None;
            LogStep(step);
            BeginStep(ran);
            ModelRun(ran);
            continue;
        }
        if (Run.States != nullptr) {
            RecordState();
        }
        const int count = EnabledOptions(current, preemptions, options);
        if (count == 0) {
            RecordOutcome();
            Run.Stuck = !AllThreadsEnded();
            FinalChecks();
            return;
        }
        const int taken = ChooseOption(options, count);
        if (taken < 0 || Account.Found) {
            return;
        }
        const Option option = options[taken];
        preemptions += option.Preempts ? 1 : 0;
        LogStep(option);
        if (option.Wake != ModelWake::None) {
            ModelWakeThread(option.Thread, option.Wake);
        }
        BeginStep(option.Thread);
        ModelRun(option.Thread);
        current = ran = option.Thread;
    }
}

// ---- A trap or a crash ----

// A trap (a KEYED_EVENT_ASSERT of the logic) or a crash inside a schedule
// ends the process; this reports the schedule it happened in first.
void ReportCrash(int signal)
{
    char text[4096];
    const std::string choices = FormatChoices(TakenChoices());
    const std::string name = Run.Plan != nullptr ? DescribeScenario(*Run.Plan) : "?";
    const int length = snprintf(text, sizeof text,
                                "keyed_event_explorer: signal %d (%s) in scenario '%s', on T%d\n"
                                "    schedule so far (choices): %s\n"
                                "    replay with: --scenario '%s' --replay %s%s\n",
                                signal, strsignal(signal), name.c_str(), World.Current, choices.c_str(), name.c_str(),
                                choices.c_str(), Reducing() ? "" : " --no-reduction");
    if (length > 0) {
        const size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
        ssize_t written = write(STDERR_FILENO, text, size);
        // While replaying, the steps up to the crash.
        if (Account.Describing) {
            written = write(STDERR_FILENO, "    steps:\n", 11);
            written = write(STDERR_FILENO, Account.Steps.data(), Account.Steps.size());
        }
        (void)written;
    }
    _exit(4);
}

void InstallCrashReport()
{
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    static unsigned char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = ReportCrash;
    action.sa_flags = SA_ONSTACK;
    for (int signal : {SIGILL, SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGABRT}) {
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace

void InstallHooks()
{
    InstallCrashReport();
    Hooks.ThreadBody = ThreadBody;
    Hooks.CreateFails = CreateFails;
    Hooks.PollOutcome = PollOutcome;
    Hooks.RunApc = RunApc;
    Hooks.Misuse = Misuse;
}

bool RunSchedule()
{
    ResetRun();

    // A freshly loaded module, then the loader's process attach.
    Module = InitialModuleState;
    ModelReset(static_cast<int>(Run.Plan->Threads.size()));
    if (DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == 0) {
        Report("DllMain refused the process attach");
    }
    RunSteps();
    return Run.Stuck;
}
