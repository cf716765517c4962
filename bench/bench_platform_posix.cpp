// SPDX-License-Identifier: MIT
// Host implementation of the benchmark's platform layer: the module's logic
// is linked in over the POSIX backend, and the baseline is that backend's own
// event, the very primitive the module's wake-ups go through. Against a bare
// pthread primitive the ratio would charge the backend's cost to the module.
#include "bench_platform.h"

#include <pthread.h>
#include <sched.h>
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel_control.h"
#include "kernel_services.h"

namespace bench {

namespace {

// Loaded for the life of the program, as a Windows client imports the DLL.
struct LoadedModule {
    LoadedModule() { kernel_control::LoadModuleForProgram(); }
    ~LoadedModule() { kernel_control::UnloadModule(); }
} Loaded;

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

}  // namespace

const char* BuildName()
{
    static const std::string name = DescribeBuild();
    return name.c_str();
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

void SleepMilliseconds(uint32_t milliseconds)
{
    timespec interval{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&interval, &interval) != 0) {
    }
}

uint64_t NowNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// A PlainEvent pointer is the backend's event handle itself, as on Windows.
static HANDLE HandleOf(PlainEvent* event)
{
    return reinterpret_cast<HANDLE>(event);
}

PlainEvent* CreatePlainEvent()
{
    HANDLE handle = CreateAutoResetEvent();
    if (handle == nullptr) {
        std::fprintf(stderr, "CreateAutoResetEvent failed\n");
        std::abort();
    }
    return reinterpret_cast<PlainEvent*>(handle);
}

void SignalPlainEvent(PlainEvent* event)
{
    SignalEvent(HandleOf(event));
}

// The wait the module blocks in, with the same arguments.
void WaitPlainEvent(PlainEvent* event)
{
    WaitForEvent(HandleOf(event), INFINITE, false);
}

bool PollPlainEvent(PlainEvent* event)
{
    return WaitForEvent(HandleOf(event), 0, false) == WAIT_OBJECT_0;
}

void ClosePlainEvent(PlainEvent* event)
{
    CloseEvent(HandleOf(event));
}

void CloseKeyedEventHandle(HANDLE handle)
{
    CloseEvent(handle);
}

}  // namespace bench
