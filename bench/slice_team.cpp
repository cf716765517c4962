// SPDX-License-Identifier: MIT
#include "slice_team.h"

#include <utility>

namespace bench {

// Keeps a fixed set of threads, each parked on its own event, and sends them through slices
// together. members_ gets its full size before any thread starts, so the references the threads
// hold stay valid. StartSlice and the destructor wake threads through the same events; quit_ tells
// Run which it was.
SliceTeam::SliceTeam(unsigned members, const std::vector<KeyedModule>& modules,
                     std::function<void(unsigned member)> slice)
    : modules_(modules), slice_(std::move(slice)), members_(members)
{
    for (unsigned i = 0; i < members; ++i) {
        members_[i].Team = this;
        members_[i].Index = i;
        members_[i].Start = CreatePlainEvent();
        Member& member = members_[i];
        member.Thread = StartThread([&member] { Run(member); }, ThreadStack::Small);
    }
}

SliceTeam::~SliceTeam()
{
    // Must be set before the signals, since a woken member reads it at once.
    quit_ = true;
    for (Member& member : members_) {
        SignalPlainEvent(member.Start);
    }
    for (Member& member : members_) {
        JoinThread(member.Thread);
        ClosePlainEvent(member.Start);
    }
}

void SliceTeam::StartSlice()
{
    // Reset before the first signal, or an early member's increment would be wiped and the loop
    // below never end.
    begun_.store(0);
    for (Member& member : members_) {
        SignalPlainEvent(member.Start);
    }
    while (begun_.load() != members_.size()) {
        YieldThread();
    }
}

void SliceTeam::Run(Member& member)
{
    SliceTeam& team = *member.Team;
    for (const KeyedModule& module : team.modules_) {
        PrimeThread(module);
    }
    for (;;) {
        WaitPlainEvent(member.Start);
        if (team.quit_) {
            return;
        }
        team.begun_.fetch_add(1);
        team.slice_(member.Index);
    }
}

}  // namespace bench
