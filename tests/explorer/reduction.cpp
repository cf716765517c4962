// SPDX-License-Identifier: MIT
// The reduction self-check (reduction.h): what each schedule records, and the
// comparison of a search with sleep sets against one without them.
#include "reduction.h"

#include <algorithm>

#include "calls_in_progress.h"
#include "run_state.h"

namespace {

// Turns the records of the schedule being run into strings and hashes by which two searches can be
// compared. RecordState and RecordOutcome read Run and World while the schedule is live and insert
// into the sets Run points to; ReductionFinding works later, on the two finished results alone. A
// call is written by its thread and ordinal, never by its index in Run.Calls, because indexes
// follow the order calls started in and would make equivalent schedules look different.
// RecordState uses Run.States without a test, so that set must be there.
bool Includes(const std::set<std::string>& all, const std::set<std::string>& some)
{
    // std::includes needs both ranges sorted by the same order, which std::set iteration gives.
    return std::includes(all.begin(), all.end(), some.begin(), some.end());
}

// The thread's wake event, whatever its slot value holds: marked, it is the
// event of the outermost call on the chain, the only one that blocks on the
// thread's own event. Reads the records, so only while their calls are live.
HANDLE WakeEventFromSlotValue(void* value)
{
    if (!SlotValueMarksCall(value)) {
        return value;
    }
    const CallInProgress* call = CallMarkedBySlotValue(value);
    while (call->Interrupted != nullptr) {
        call = call->Interrupted;
    }
    return call->Block.WakeEvent;
}

}  // namespace

void RecordState()
{
    const Snapshot& now = *Run.Now;
    std::string state;
    auto put = [&state](long value) { state += std::to_string(value) + ","; };
    // Thread 2's call with ordinal 1 is put as 201, and -1 stands for no call. The comma after
    // each number keeps neighbours apart, so 2 then 01 cannot read as 20 then 1.
    auto putCall = [&](int call) { put(call == NoCall ? -1 : Run.Calls[call].Thread * 100 + Run.Calls[call].Ordinal); };
    // Walks the blocks in snapshot order, so their place in each queue is part of the state. The
    // address itself is not written, only the call that has the block.
    for (int index = 0; index < now.Count; ++index) {
        put(now.Blocks[index].Queue);
        putCall(CallWithBlock(now.Blocks[index].Address));
    }
    state += "|";
    put(QueueLockState()->Owner);
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        const ModelThread& model = World.Threads[thread];
        const ThreadRecord& record = Run.Threads[thread];
        put(static_cast<long>(model.State));
        put(static_cast<long>(model.Op));
        put(static_cast<long>(model.Wake));
        // Puts the index of the event rather than its handle; the next line keeps apart a slot
        // that holds the event itself and one that marks a call leading to the same event.
        put(ModelEventIndex(WakeEventFromSlotValue(model.SlotValue)));
        put(SlotValueMarksCall(model.SlotValue) ? 1 : 0);
        put(record.ActiveCount);
        put(record.ApcsDelivered);
        put(record.CallsMade);
        put(record.EndingInApc ? 1 : 0);
    }
    state += "|";
    for (const ModelEvent& event : World.Events) {
        // 0 is an event not made, 1 made but no longer open, 2 open; 4 is added when signalled, so
        // an open, signalled event gives 6.
        put(event.Made ? (event.Open ? 2 : 1) + (event.Signalled ? 4 : 0) : 0);
    }
    state += "|";
    // Grouping by thread takes the interleaving of different threads' calls out of the text, while
    // each thread's own calls keep their order.
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        for (int call = 0; call < Run.CallCount; ++call) {
            if (Run.Calls[call].Thread == thread) {
                const CallRecord& record = Run.Calls[call];
                put(record.Done ? static_cast<long>(record.Status) : (record.Abandoned ? -2 : -1));
                putCall(Run.Calls[call].Partner);
            }
        }
    }
    Run.States->insert(state);
}

void RecordOutcome()
{
    // Cheaply counted always; spelled out only when searches are compared.
    uint64_t hash = 1469598103934665603ull;
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        for (int call = 0; call < Run.CallCount; ++call) {
            const CallRecord& record = Run.Calls[call];
            if (record.Thread == thread) {
                const uint32_t end = record.Done ? static_cast<uint32_t>(record.Status)
                                                 : (record.Abandoned ? 0xFFFFFFFEu : 0xFFFFFFFFu);
                // The thread and ordinal fill the upper half and the end the lower: thread 2's
                // call with ordinal 1 that returned status 0 gives 2001 shifted left by 32. The
                // cast to uint32_t above keeps a negative status from spreading its sign into the
                // upper half.
                const uint64_t value = static_cast<uint64_t>(thread * 1000 + record.Ordinal) << 32 | end;
                hash = (hash ^ value) * 1099511628211ull;
            }
        }
    }
    if (std::find(Run.OutcomeHashes->begin(), Run.OutcomeHashes->end(), hash) == Run.OutcomeHashes->end()) {
        Run.OutcomeHashes->push_back(hash);
    }
    // Run.States stands for both sets here: whoever sets it must set Run.Outcomes too, which is
    // used below without a test.
    if (Run.States == nullptr) {
        return;
    }
    std::string outcome;
    for (int thread = 1; thread < World.ThreadCount; ++thread) {
        outcome += thread == 1 ? "" : " | ";
        for (int call = 0; call < Run.CallCount; ++call) {
            const CallRecord& record = Run.Calls[call];
            if (record.Thread == thread) {
                const char* end = record.Done ? StatusName(record.Status) : (record.Abandoned ? "ended" : "blocked");
                outcome += DescribeCall(*record.Plan) + "=" + end + " ";
            }
        }
    }
    Run.Outcomes->insert(outcome);
}

std::string ReductionFinding(const ExploreResult& reduced, const ExploreResult& unreduced, bool bounded)
{
    // With reduced outcomes {a, b} and unreduced {a}, a bounded comparison accepts the difference
    // and an unbounded one does not.
    const bool same = !bounded ? unreduced.Outcomes == reduced.Outcomes && unreduced.States == reduced.States
                               : Includes(reduced.Outcomes, unreduced.Outcomes) &&
                                     Includes(reduced.States, unreduced.States);
    if (!unreduced.Found && unreduced.Complete && same) {
        return "";
    }
    // Names one reason only, a finding before an incomplete search and that before differing sets.
    // Outcomes are then listed one by one, but states only ever appear as counts.
    std::string text = "    finding: without sleep sets the scenario ";
    text += unreduced.Found       ? "has a finding: " + unreduced.Finding
            : !unreduced.Complete ? std::string("did not complete")
            : !Includes(reduced.Outcomes, unreduced.Outcomes) || unreduced.Outcomes.size() != reduced.Outcomes.size()
                ? std::string("reaches other outcomes")
                : "reaches other states (" + std::to_string(unreduced.States.size()) + " against " +
                      std::to_string(reduced.States.size()) + ")";
    text += "\n";
    for (const std::string& end : unreduced.Outcomes) {
        if (reduced.Outcomes.count(end) == 0) {
            text += "    reached only without sleep sets: " + end + "\n";
        }
    }
    for (const std::string& end : reduced.Outcomes) {
        if (unreduced.Outcomes.count(end) == 0) {
            text += "    reached only with sleep sets: " + end + "\n";
        }
    }
    return text;
}
