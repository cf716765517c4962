/* SPDX-License-Identifier: MIT */
// Which kernel handles the test process holds. Windows only.
//
// Wine's GetProcessHandleCount succeeds and reports 0 whatever is open, so
// the census instead asks GetHandleInformation about every handle value up to
// a bound; Wine answers it for every live handle and for no other value.
#ifndef TESMO_HANDLE_CENSUS_H
#define TESMO_HANDLE_CENSUS_H

#include <cstdint>
#include <set>
#include <vector>

namespace test_support {

// True if value names a handle open in this process.
bool IsOpenHandle(void* value);

// The handle values open in the process below bound, which is far above what
// the tests use. Not a snapshot: the caller keeps other threads from making or
// closing handles while it runs.
std::set<uintptr_t> OpenHandles(uintptr_t bound = 0x4000);

// The values in after that are not in before.
std::vector<uintptr_t> HandlesAdded(const std::set<uintptr_t>& before, const std::set<uintptr_t>& after);

}  // namespace test_support

#endif
