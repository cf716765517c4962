// SPDX-License-Identifier: MIT
// Windows implementation of the test support layer.
#include "test_support.h"

#include "handle_census.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace test_support {

void RunPendingApcs()
{
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
}

size_t OpenKernelObjectCount()
{
    // Handle values stay far below this in the test programs, and the census
    // is slow under Wine (one server call per value).
    constexpr uintptr_t HandleValueBound = 0x800;
    return OpenHandles(HandleValueBound).size();
}

void SleepMilliseconds(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

uint64_t NowMilliseconds()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart) * 1000u / static_cast<uint64_t>(frequency.QuadPart);
}

int64_t SystemTimeNow()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace test_support
