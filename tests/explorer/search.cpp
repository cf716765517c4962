// SPDX-License-Identifier: MIT
// The search (search.h): depth-first choice, sleep sets, replay.
#include "search.h"

#include "report.h"

namespace {

struct SleepSet {
    Option Members[MaxOptions];
    // Members beyond Count hold nothing meaningful, so copies and searches stop there.
    int Count;
};

struct Choice {
    int Count;  // -1 while replaying a trace given from outside
    int Taken;
    // At scheduling points explored with reduction: the options, and those
    // asleep on arrival (already covered by an equivalent schedule).
    bool Scheduling;
    // Filled only when Scheduling is true; Backtrack tests that flag before it reads them.
    Option Options[MaxOptions];
    SleepSet Asleep;
};

// The choices of the schedule being run, and of the prefix backtracked to.
std::vector<Choice> Path;
// Choices consumed so far by the running schedule: below Path.size() it is still replaying the
// prefix, at Path.size() the next choice extends Path.
size_t Depth;
bool Reduce;
SleepSet AsleepHere;  // options asleep at the current state
bool Pruned;          // the schedule ended where every option was asleep

void CopySleepSet(const SleepSet& from, SleepSet& to)
{
    to.Count = from.Count;
    for (int index = 0; index < from.Count; ++index) {
        to.Members[index] = from.Members[index];
    }
}

// Preempts and Touches are left out: whether a step preempts depends on which thread ran last, so
// the same step may carry a different flag at a later point.
bool SameOption(const Option& one, const Option& other)
{
    return one.Thread == other.Thread && one.Wake == other.Wake;
}

bool Asleep(const SleepSet& set, const Option& option)
{
    for (int index = 0; index < set.Count; ++index) {
        if (SameOption(set.Members[index], option)) {
            return true;
        }
    }
    return false;
}

// Two steps commute if they belong to different threads and do not touch the same object. Entering
// a lock and signalling an event commute; two steps on one event do not, nor do two options of one
// thread.
bool Independent(const Option& one, const Option& other)
{
    return one.Thread != other.Thread &&
           (one.Touches.Kind == Footprint::Nothing || other.Touches.Kind == Footprint::Nothing ||
            one.Touches.Kind != other.Touches.Kind || one.Touches.Object != other.Touches.Object);
}

// The options asleep after taking options[taken] where `asleep` slept on
// arrival: those asleep, and the ones explored before it, that commute with it.
void SleepAfter(const SleepSet& asleep, const Option* options, int taken, SleepSet& next)
{
    // Clearing next first means that asleep and next must be different objects.
    next.Count = 0;
    for (int index = 0; index < asleep.Count; ++index) {
        if (Independent(asleep.Members[index], options[taken])) {
            next.Members[next.Count++] = asleep.Members[index];
        }
    }
    // Backtrack takes options in rising order, so those below taken are either explored or asleep
    // on arrival. With option 0 asleep and 2 taken, the first loop has judged 0 and this one adds
    // 1 if it commutes with 2. Skipping sleepers keeps the set free of duplicates.
    for (int index = 0; index < taken; ++index) {
        if (!Asleep(asleep, options[index]) && Independent(options[index], options[taken])) {
            next.Members[next.Count++] = options[index];
        }
    }
}

// One schedule from a fresh account; true if it ended blocked for good.
bool RunOnce(ScheduleRunner run)
{
    // Depth is not reset here; the caller sets it to 0 before each run.
    ClearAccount();
    AsleepHere.Count = 0;
    Pruned = false;
    return run();
}

// Runs one schedule given by its choices, describing every step.
void Replay(ScheduleRunner run, const std::vector<int>& choices, ExploreResult& result)
{
    Path.clear();
    for (int taken : choices) {
        Choice choice;
        choice.Count = -1;
        choice.Taken = taken;
        choice.Scheduling = false;
        choice.Asleep.Count = 0;
        Path.push_back(choice);
    }
    Depth = 0;
    Account.Describing = true;
    const bool stuck = RunOnce(run);
    // Only a trace that is too long is reported. When a trace runs out early, Choose and
    // ChooseOption extend Path with their default picks, and Depth keeps up with its size.
    if (!Account.Found && Depth != Path.size()) {
        Report("the schedule ended after %zu of the trace's %zu choices", Depth, Path.size());
    }
    Account.Describing = false;
    result.Schedules = 1;
    result.StuckSchedules = stuck ? 1 : 0;
    result.Found = Account.Found;
    result.Finding = Account.Finding;
    result.Choices = TakenChoices();
    result.Steps = Account.Steps;
    result.Complete = true;
}

// Moves Path to the next schedule to run; false when there is none.
bool Backtrack()
{
    // Advances the deepest choice that still has an option, dropping exhausted ones after it. With
    // choices 0 of 2 and 2 of 3, the second is popped and the first becomes 1. Options asleep on
    // arrival are passed over.
    while (!Path.empty()) {
        Choice& choice = Path.back();
        int next = choice.Taken + 1;
        while (choice.Scheduling && next < choice.Count && Asleep(choice.Asleep, choice.Options[next])) {
            ++next;
        }
        if (next < choice.Count) {
            choice.Taken = next;
            return true;
        }
        Path.pop_back();
    }
    return false;
}

}  // namespace

int Choose(int count)
{
    // A forced step leaves no entry in Path, so traces list only points with at least two options.
    if (count <= 1) {
        return 0;
    }
    if (Depth < Path.size()) {
        Choice& choice = Path[Depth++];
        if (choice.Count < 0) {
            choice.Count = count;
        }
        if (choice.Count != count || choice.Taken >= count) {
            Report("the schedule did not replay: choice %zu offers %d options, the trace expects %d (took %d)",
                   Depth - 1, count, choice.Count, choice.Taken);
            // The caller uses the result as an index, so after the report it falls back to option
            // 0, which exists.
            choice.Taken = 0;
            choice.Count = count;
        }
        return choice.Taken;
    }
    Path.emplace_back();
    Choice& choice = Path.back();
    choice.Count = count;
    choice.Taken = 0;
    choice.Scheduling = false;
    choice.Asleep.Count = 0;
    ++Depth;
    return 0;
}

int ChooseOption(const Option* options, int count)
{
    if (!Reduce) {
        return Choose(count);
    }
    SleepSet arrived;
    // SleepAfter rebuilds AsleepHere in place, so it needs the arriving set as a separate copy.
    CopySleepSet(AsleepHere, arrived);
    int taken = 0;
    // A single option makes no Path entry, but it can still be asleep, and taking it still updates
    // the sleep set below.
    if (count == 1) {
        if (Asleep(arrived, options[0])) {
            Pruned = true;
            return -1;
        }
    } else if (Depth < Path.size()) {
        taken = Choose(count);
    } else {
        while (taken < count && Asleep(arrived, options[taken])) {
            ++taken;
        }
        if (taken == count) {
            Pruned = true;
            return -1;
        }
        // Here count is above 1 and the prefix is used up, so Choose appends a new entry with
        // option 0; the lines below replace that with the first option awake.
        Choose(count);
        Choice& choice = Path.back();
        choice.Taken = taken;
        choice.Scheduling = true;
        for (int index = 0; index < count; ++index) {
            choice.Options[index] = options[index];
        }
        CopySleepSet(arrived, choice.Asleep);
    }
    // Runs on replayed steps too, so the sleep set is rebuilt along the prefix before new choices
    // are made.
    SleepAfter(arrived, options, taken, AsleepHere);
    return taken;
}

std::vector<int> TakenChoices()
{
    std::vector<int> choices;
    // Stops at Depth because a schedule cut short in its prefix leaves entries it never reached.
    for (size_t index = 0; index < Depth && index < Path.size(); ++index) {
        choices.push_back(Path[index].Taken);
    }
    return choices;
}

bool Reducing()
{
    return Reduce;
}

void Search(ScheduleRunner run, const ExploreOptions& options, bool reduce, ExploreResult& result)
{
    Reduce = reduce;
    Account.Describing = false;
    if (options.Replay) {
        Replay(run, options.Choices, result);
        return;
    }
    Path.clear();
    for (;;) {
        Depth = 0;
        const bool stuck = RunOnce(run);
        if (Pruned) {
            ++result.PrunedSchedules;
        } else {
            ++result.Schedules;
        }
        result.StuckSchedules += stuck ? 1 : 0;
        if (Account.Found) {
            // Run the failing schedule once more, describing its steps.
            const std::string finding = Account.Finding;
            // Replay overwrites the counts and clears the account, so the totals and the finding
            // are saved first and restored after it.
            const uint64_t schedules = result.Schedules;
            const uint64_t stuckSchedules = result.StuckSchedules;
            Replay(run, TakenChoices(), result);
            result.Schedules = schedules;
            result.StuckSchedules = stuckSchedules;
            result.Complete = false;
            result.Found = true;
            result.Finding = finding;
            return;
        }
        // Drops choices this schedule did not reach, so that Backtrack moves on from one it did
        // take.
        Path.resize(Depth);
        // Tested before the limit, so a search that runs out of schedules exactly at the limit
        // still counts as complete.
        if (!Backtrack()) {
            result.Complete = true;
            return;
        }
        if (options.ScheduleLimit != 0 && result.Schedules >= options.ScheduleLimit) {
            return;
        }
    }
}

std::string FormatChoices(const std::vector<int>& choices)
{
    std::string text;
    for (size_t index = 0; index < choices.size(); ++index) {
        text += (index == 0 ? "" : ",") + std::to_string(choices[index]);
    }
    return text;
}

bool ParseChoices(const std::string& text, std::vector<int>& choices)
{
    choices.clear();
    // A value of -1 means no digit since the last comma. For "3,12" the comma stores 3, and 12 is
    // stored after the loop; "1,,2" is refused at the second comma, while empty text gives an
    // empty list.
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value * 10) + (c - '0');
        } else if (c == ',' && value >= 0) {
            choices.push_back(value);
            value = -1;
        } else if (c != ' ') {
            return false;
        }
    }
    if (value >= 0) {
        choices.push_back(value);
    }
    return true;
}
