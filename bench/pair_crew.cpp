// SPDX-License-Identifier: MIT
#include "pair_crew.h"

#include <algorithm>
#include <utility>

namespace bench {

PairCrew::PairCrew(unsigned pairs, uintptr_t keyBase, std::vector<KeyedModule> modules)
    : modules_(std::move(modules)), pairs_(pairs)
{
    for (unsigned i = 0; i < pairs; ++i) {
        pairs_[i].Key = keyBase + i * KeyStride;
        pairs_[i].ToSecond = CreatePlainEvent();
        pairs_[i].ToFirst = CreatePlainEvent();
    }
    allDone_ = CreatePlainEvent();
    members_.resize(2 * pairs);
    for (unsigned i = 0; i < members_.size(); ++i) {
        members_[i].Crew = this;
        members_[i].OwnPair = &pairs_[i / 2];
        members_[i].First = i % 2 == 0;
        members_[i].Start = CreatePlainEvent();
        members_[i].Thread = StartThread(RunMember, &members_[i]);
    }
}

PairCrew::~PairCrew()
{
    quit_ = true;
    for (Member& member : members_) {
        SignalPlainEvent(member.Start);
    }
    for (Member& member : members_) {
        JoinThread(member.Thread);
        ClosePlainEvent(member.Start);
    }
    for (Pair& pair : pairs_) {
        ClosePlainEvent(pair.ToSecond);
        ClosePlainEvent(pair.ToFirst);
    }
    ClosePlainEvent(allDone_);
}

Sample PairCrew::Run(const KeyedModule* module, uint64_t nanoseconds)
{
    module_ = module;
    ready_.store(0);
    done_.store(0);
    for (Pair& pair : pairs_) {
        pair.Stop.store(false);
    }
    for (Member& member : members_) {
        SignalPlainEvent(member.Start);
    }
    while (ready_.load() != members_.size()) {
        YieldThread();
    }
    const uint64_t start = NowNanoseconds();
    deadline_ = start + nanoseconds;
    go_.store(true, std::memory_order_release);
    WaitPlainEvent(allDone_);
    go_.store(false);

    uint64_t handOffs = 0;
    uint64_t end = start;
    for (const Pair& pair : pairs_) {
        handOffs += 2 * pair.RoundTrips;
        end = std::max(end, pair.End);
    }
    return {handOffs, end - start};
}

void PairCrew::RunMember(void* context)
{
    Member& member = *static_cast<Member*>(context);
    PairCrew& crew = *member.Crew;
    for (const KeyedModule& module : crew.modules_) {
        PrimeThread(module);
    }
    for (;;) {
        WaitPlainEvent(member.Start);
        if (crew.quit_) {
            return;
        }
        crew.ready_.fetch_add(1);
        while (!crew.go_.load(std::memory_order_acquire)) {
            YieldThread();
        }
        if (member.First) {
            crew.RunFirst(*member.OwnPair);
        } else {
            crew.RunSecond(*member.OwnPair);
        }
        if (crew.done_.fetch_add(1) + 1 == crew.members_.size()) {
            SignalPlainEvent(crew.allDone_);
        }
    }
}

// One key, both directions: each hand-off is one rendezvous, in which the
// pair's first thread releases and its second waits.
void PairCrew::Rendezvous(const Pair& pair, bool firstThread) const
{
    if (firstThread) {
        Release(*module_, pair.Key);
    } else {
        Wait(*module_, pair.Key);
    }
}

void PairCrew::HandOff(Pair& pair, bool toSecond)
{
    if (module_ != nullptr) {
        Rendezvous(pair, toSecond);
    } else {
        // The floor: one signal and one kernel wake-up per hand-off.
        SignalPlainEvent(toSecond ? pair.ToSecond : pair.ToFirst);
    }
}

void PairCrew::Receive(Pair& pair, bool atSecond)
{
    if (module_ != nullptr) {
        Rendezvous(pair, !atSecond);
    } else {
        WaitPlainEvent(atSecond ? pair.ToSecond : pair.ToFirst);
    }
}

void PairCrew::RunFirst(Pair& pair)
{
    uint64_t roundTrips = 0;
    for (;;) {
        const uint64_t now = NowNanoseconds();
        if (now >= deadline_) {
            pair.RoundTrips = roundTrips;
            pair.End = now;
            pair.Stop.store(true, std::memory_order_release);
            HandOff(pair, true);
            return;
        }
        HandOff(pair, true);
        Receive(pair, false);
        ++roundTrips;
    }
}

void PairCrew::RunSecond(Pair& pair)
{
    for (;;) {
        Receive(pair, true);
        if (pair.Stop.load(std::memory_order_acquire)) {
            return;
        }
        HandOff(pair, false);
    }
}

CaseBody OnCrew(PairCrew& crew, const KeyedModule* module, bool perRoundTrip)
{
    return [&crew, module, perRoundTrip](uint64_t nanoseconds) {
        Sample sample = crew.Run(module, nanoseconds);
        if (perRoundTrip) {
            sample.Operations /= 2;
        }
        return sample;
    };
}

}  // namespace bench
