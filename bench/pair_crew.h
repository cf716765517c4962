/* SPDX-License-Identifier: MIT */
// Pairs of threads handing off to each other, the shape of ping-pong and of
// pairs in contention.
#ifndef TESMO_BENCH_PAIR_CREW_H
#define TESMO_BENCH_PAIR_CREW_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench_platform.h"
#include "harness.h"
#include "keyed_module.h"
#include "slice_team.h"

namespace bench {

// N pairs of threads that live for a whole comparison and run one slice at a
// time, through a module (pair i on key keyBase + i × KeyStride) or through
// two plain events of their own. In a slice, each pair's first thread hands
// off to the second and back until the slice's deadline, then tells the
// second to stop.
class PairCrew {
public:
    // Each thread primes itself in every module it will be run through.
    PairCrew(unsigned pairs, uintptr_t keyBase, const std::vector<KeyedModule>& modules);
    ~PairCrew();
    PairCrew(const PairCrew&) = delete;
    PairCrew& operator=(const PairCrew&) = delete;

    // One slice, through module (one of those given at construction), or
    // through plain events if it is null. An operation is a hand-off, counted
    // over all pairs; the time runs from the start signal until the last
    // pair's last round trip.
    Sample Run(const KeyedModule* module, uint64_t nanoseconds);

private:
    struct Pair {
        uintptr_t Key = 0;
        PlainEvent* ToSecond = nullptr;
        PlainEvent* ToFirst = nullptr;
        std::atomic<bool> Stop{false};
        uint64_t RoundTrips = 0;
        uint64_t End = 0;
    };

    // Members 2i and 2i + 1 are pair i's first and second thread.
    void RunMember(unsigned member);
    void Rendezvous(const Pair& pair, bool firstThread) const;
    void HandOff(Pair& pair, bool toSecond);
    void Receive(Pair& pair, bool atSecond);
    void RunFirst(Pair& pair);
    void RunSecond(Pair& pair);

    std::vector<Pair> pairs_;
    PlainEvent* allDone_ = nullptr;
    const KeyedModule* module_ = nullptr;  // null: plain events
    uint64_t deadline_ = 0;
    std::atomic<unsigned> done_{0};
    std::atomic<bool> go_{false};
    SliceTeam team_;  // last: its threads end before the rest goes
};

// A case body that runs slices of the crew through module (null: plain
// events); per round trip rather than per hand-off if perRoundTrip.
CaseBody OnCrew(PairCrew& crew, const KeyedModule* module, bool perRoundTrip);

}  // namespace bench

#endif
