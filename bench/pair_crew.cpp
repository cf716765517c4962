// SPDX-License-Identifier: MIT
#include "pair_crew.h"

#include <algorithm>

namespace bench {

// Runs pairs of threads that bounce a hand-off between them, one slice at a time, through a keyed
// module or plain events. Run sets the slice's shared fields, wakes the team, opens go_ and blocks
// on allDone_ until the last member finishes. Run must not overlap itself, as every slice reuses
// those fields.
PairCrew::PairCrew(unsigned pairs, uintptr_t keyBase, const std::vector<KeyedModule>& modules)
    : pairs_(pairs),
      allDone_(CreatePlainEvent()),
      team_(2 * pairs, modules, [this](unsigned member) { RunMember(member); })
{
    for (unsigned i = 0; i < pairs; ++i) {
        pairs_[i].Key = keyBase + i * KeyStride;
        pairs_[i].ToSecond = CreatePlainEvent();
        pairs_[i].ToFirst = CreatePlainEvent();
    }
}

// The members are idle between slices, each blocked on its own start: the
// pairs' events can go before the team joins them.
PairCrew::~PairCrew()
{
    for (Pair& pair : pairs_) {
        ClosePlainEvent(pair.ToSecond);
        ClosePlainEvent(pair.ToFirst);
    }
    ClosePlainEvent(allDone_);
}

Sample PairCrew::Run(const KeyedModule* module, uint64_t nanoseconds)
{
    module_ = module;
    done_.store(0);
    for (Pair& pair : pairs_) {
        // Left set from the previous slice, it would make the second thread quit after one
        // hand-off and leave the first waiting for a reply.
        pair.Stop.store(false);
    }
    team_.StartSlice();
    // Read after the team is told to start, while members are held at go_, so that call stays
    // outside the time.
    const uint64_t start = NowNanoseconds();
    deadline_ = start + nanoseconds;
    // The release store publishes deadline_, a plain field, to members that see go_ with acquire.
    go_.store(true, std::memory_order_release);
    WaitPlainEvent(allDone_);
    go_.store(false);

    uint64_t handOffs = 0;
    uint64_t end = start;
    for (const Pair& pair : pairs_) {
        // The closing hand-off that carries the stop is not counted.
        handOffs += 2 * pair.RoundTrips;
        end = std::max(end, pair.End);
    }
    return {handOffs, end - start};
}

void PairCrew::RunMember(unsigned member)
{
    while (!go_.load(std::memory_order_acquire)) {
        YieldThread();
    }
    Pair& pair = pairs_[member / 2];
    if (member % 2 == 0) {
        RunFirst(pair);
    } else {
        RunSecond(pair);
    }
    // With two pairs, the member that raises the count from 3 to 4 signals.
    if (done_.fetch_add(1) + 1 == 2 * pairs_.size()) {
        SignalPlainEvent(allDone_);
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

// In module mode the direction only tells which thread is calling: the first releases and the
// second waits both ways.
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
            // Set before the hand-off that wakes the second thread; otherwise that thread could
            // answer a partner that has already left.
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
            // Two hand-offs make a round trip, so 2000 become 1000. The crew is held by reference
            // and must outlive the body.
            sample.Operations /= 2;
        }
        return sample;
    };
}

}  // namespace bench
