// SPDX-License-Identifier: MIT
// Host implementation of the test support layer, over the POSIX kernel
// services backend. The module's sources are linked into the test program;
// loading it is the process attach delivered here before the tests run, and
// the process detach after them.
#include "test_support.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

struct TestThread {
    kernel_control::KernelThread* Thread = nullptr;
    std::function<void()> Body;
    // The bodies of the APCs queued to the thread, freed when it is joined:
    // an APC that never meets an alertable wait is dropped as its thread ends.
    std::vector<std::unique_ptr<std::function<void()>>> Apcs;
    std::mutex ApcsLock;  // several threads may queue APCs to one thread
};

static void RunBody(void* context)
{
    static_cast<TestThread*>(context)->Body();
}

TestThread* StartThread(std::function<void()> body)
{
    auto thread = std::make_unique<TestThread>();
    thread->Body = std::move(body);
    thread->Thread = kernel_control::StartThread(RunBody, thread.get());
    return thread.release();
}

void JoinThread(TestThread* thread)
{
    kernel_control::JoinThread(thread->Thread, INFINITE);
    delete thread;
}

bool JoinThreadWithin(TestThread* thread, uint32_t milliseconds)
{
    if (!kernel_control::JoinThread(thread->Thread, milliseconds)) {
        return false;
    }
    delete thread;
    return true;
}

static void RunApc(void* context)
{
    (*static_cast<std::function<void()>*>(context))();
}

void QueueApc(TestThread* thread, std::function<void()> body)
{
    std::function<void()>* owned = nullptr;
    {
        std::lock_guard<std::mutex> hold(thread->ApcsLock);
        thread->Apcs.push_back(std::make_unique<std::function<void()>>(std::move(body)));
        owned = thread->Apcs.back().get();
    }
    kernel_control::QueueUserApc(thread->Thread, RunApc, owned);
}

void RunPendingApcs()
{
    // An alertable poll of an event that nobody signals runs what is queued.
    HANDLE idle = CreateAutoResetEvent();
    while (WaitForEvent(idle, 0, true) == WAIT_IO_COMPLETION) {
    }
    CloseEvent(idle);
}

void EndThisThread()
{
    kernel_control::EndThisThread();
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
