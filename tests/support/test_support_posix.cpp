// SPDX-License-Identifier: MIT
// Host implementation of the test support layer, over the POSIX kernel
// services backend. The module's sources are linked into the test program;
// loading it is the process attach delivered here before the tests run, and
// the process detach after them.
#include "test_support.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "kernel_control.h"
#include "kernel_services.h"

namespace test_support {

namespace {

// Loaded for the life of the program, as the Windows test programs import
// the DLL. At the end every event made must have been closed: each ending
// thread's detach closed its wake event, the process detach the main thread's,
// and the tests their keyed-event handles.
struct LoadedModule {
    LoadedModule() { kernel_control::LoadModuleForProgram(); }
    ~LoadedModule()
    {
        if (kernel_control::ModuleLoaded()) {
            kernel_control::UnloadModule();
        }
        const size_t open = kernel_control::TakeCensus().OpenEvents;
        if (open != 0) {
            std::fprintf(stderr, "%zu events were left open at the end\n", open);
            std::_Exit(1);
        }
    }
} Loaded;

}  // namespace

void RunPendingApcs()
{
    // An alertable poll of an event that nobody signals runs what is queued.
    HANDLE idle = CreateAutoResetEvent();
    while (WaitForEvent(idle, 0, true) == WAIT_IO_COMPLETION) {
    }
    CloseEvent(idle);
}

size_t OpenKernelObjectCount()
{
    return kernel_control::TakeCensus().OpenEvents;
}

void SleepMilliseconds(uint32_t milliseconds)
{
    timespec interval{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&interval, &interval) != 0) {
    }
}

uint64_t NowMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int64_t SystemTimeNow()
{
    // The clock the module reads.
    return static_cast<int64_t>(ReadSystemTime());
}

}  // namespace test_support
