// SPDX-License-Identifier: MIT
// Host implementation of the benchmark's platform layer: the module's logic
// is linked in over the POSIX backend, whose own event is the baseline
// (bench_platform_shared.cpp), the very primitive the module's wake-ups go
// through. Against a bare pthread primitive the ratio would charge the
// backend's cost to the module.
#include "bench_platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_control.h"

namespace bench {

namespace {

// Loaded for the life of the program, as a Windows client imports the DLL.
struct LoadedModule {
    LoadedModule() { kernel_control::LoadModuleForProgram(); }
    ~LoadedModule() { kernel_control::UnloadModule(); }
} Loaded;

}  // namespace

std::string DescribeBuild()
{
    std::string name = "host (POSIX backend)";
    utsname system;
    if (uname(&system) == 0) {
        name += ", native on ";
        name += system.sysname;
        name += " ";
        name += system.release;
        name += " ";
        name += system.machine;
    }
    return name;
}

const char* BuildTag()
{
    return "host";
}

struct BenchThread {
    pthread_t Thread;
    void (*Body)(void*);
    void* Context;
};

static void* RunBody(void* parameter)
{
    auto* thread = static_cast<BenchThread*>(parameter);
    thread->Body(thread->Context);
    return nullptr;
}

// As on Windows: enough for the bodies here, and a thousand parked threads
// stay cheap.
constexpr size_t ThreadStackBytes = 256 * 1024;

BenchThread* StartThread(void (*body)(void*), void* context)
{
    auto* thread = new BenchThread{{}, body, context};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ThreadStackBytes);
    const int error = pthread_create(&thread->Thread, &attributes, RunBody, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "pthread_create failed: %d\n", error);
        std::abort();
    }
    return thread;
}

void JoinThread(BenchThread* thread)
{
    // Returns after the thread's key destructors, and so its thread detach.
    pthread_join(thread->Thread, nullptr);
    delete thread;
}

void YieldThread()
{
    sched_yield();
}

}  // namespace bench
