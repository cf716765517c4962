// SPDX-License-Identifier: MIT
// The state of the schedule being run (run_state.h), and the names the
// findings and the readable schedule give to its calls and events.
#include "run_state.h"

RunState Run;

const char* StatusName(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_TIMEOUT: return "STATUS_TIMEOUT";
    case STATUS_USER_APC: return "STATUS_USER_APC";
    case STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
    case STATUS_NO_MEMORY: return "STATUS_NO_MEMORY";
    default: return "an unknown status";
    }
}

const ThreadPlan& PlanOfThread(int thread)
{
    return Run.Plan->Threads[static_cast<size_t>(thread - 1)];
}

int Innermost(int thread)
{
    const ThreadRecord& record = Run.Threads[thread];
    return record.ActiveCount == 0 ? NoCall : record.Active[record.ActiveCount - 1];
}

std::string NameOfCall(int call)
{
    if (call == NoCall) {
        return "no call";
    }
    const CallRecord& record = Run.Calls[call];
    return "T" + std::to_string(record.Thread) + "'s " + DescribeCall(*record.Plan) +
           (record.Interrupted != NoCall ? " (in an APC)" : "");
}

std::string NameOfEvent(HANDLE event)
{
    const int index = ModelEventIndex(event);
    if (index < 0) {
        return "an unknown handle";
    }
    return "E" + std::to_string(index) + " (T" + std::to_string(World.Events[index].Owner) + "'s)";
}
