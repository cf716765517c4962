// SPDX-License-Identifier: MIT
#include "handle_census.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace test_support {

bool IsOpenHandle(void* value)
{
    DWORD flags = 0;
    return GetHandleInformation(value, &flags) != 0;
}

std::set<uintptr_t> OpenHandles(uintptr_t bound)
{
    std::set<uintptr_t> open;
    // Handle values are multiples of 4 and zero is never one, so the default bound of 0x4000 takes
    // 4095 queries, from 4 to 0x3FFC.
    for (uintptr_t value = 4; value < bound; value += 4) {
        if (IsOpenHandle(reinterpret_cast<HANDLE>(value))) {
            open.insert(value);
        }
    }
    return open;
}

std::vector<uintptr_t> HandlesAdded(const std::set<uintptr_t>& before, const std::set<uintptr_t>& after)
{
    std::vector<uintptr_t> added;
    for (uintptr_t value : after) {
        // A value closed and reused between the two censuses is in both sets, so it is not
        // reported.
        if (before.count(value) == 0) {
            added.push_back(value);
        }
    }
    return added;
}

}  // namespace test_support
