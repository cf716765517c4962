/* SPDX-License-Identifier: MIT */
// Threads that live for a whole comparison and run one slice at a time, the
// base of every multi-threaded case.
#ifndef TESMO_BENCH_SLICE_TEAM_H
#define TESMO_BENCH_SLICE_TEAM_H

#include <atomic>
#include <functional>
#include <vector>

#include "bench_platform.h"
#include "keyed_module.h"

namespace bench {

// Each member thread first primes itself in every module given, then, slice
// after slice, waits for the slice to start and runs slice(its index).
class SliceTeam {
public:
    SliceTeam(unsigned members, const std::vector<KeyedModule>& modules, std::function<void(unsigned member)> slice);
    // Joins the members, which must be between slices.
    ~SliceTeam();
    SliceTeam(const SliceTeam&) = delete;
    SliceTeam& operator=(const SliceTeam&) = delete;

    // Starts a slice on every member, and returns once each has begun it.
    void StartSlice();

private:
    struct Member {
        SliceTeam* Team = nullptr;
        unsigned Index = 0;
        PlainEvent* Start = nullptr;
        TestThread* Thread = nullptr;
    };

    static void Run(Member& member);

    std::vector<KeyedModule> modules_;
    std::function<void(unsigned)> slice_;
    std::vector<Member> members_;
    std::atomic<unsigned> begun_{0};
    bool quit_ = false;
};

}  // namespace bench

#endif
