/* SPDX-License-Identifier: MIT */
// The statuses the benchmarks expect of the module, and the check that stops
// a run whose calls do not behave: a figure from a broken run means nothing.
#ifndef TESMO_BENCH_STATUS_H
#define TESMO_BENCH_STATUS_H

#include <cstdio>
#include <cstdlib>

#include "tesmo.h"

namespace bench {

constexpr NTSTATUS StatusSuccess = 0x00000000;
constexpr NTSTATUS StatusTimeout = 0x00000102;

inline void Expect(NTSTATUS status, NTSTATUS expected, const char* what)
{
    if (status != expected) {
        std::fprintf(stderr, "%s returned 0x%08lx, expected 0x%08lx\n", what, static_cast<unsigned long>(status),
                     static_cast<unsigned long>(expected));
        std::abort();
    }
}

}  // namespace bench

#endif
