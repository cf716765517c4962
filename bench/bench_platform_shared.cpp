// SPDX-License-Identifier: MIT
// What both builds share of the benchmark's platform layer: the build's name,
// and the baseline's plain event, which is the operations of the
// kernel-services backend the module is built over, with the arguments the
// module gives them. On Windows that backend is compiled into the benchmark
// beside the DLL (bench/CMakeLists.txt), so each operation is its one
// kernel32 call; on the host it is the POSIX backend the module is linked
// with.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_platform.h"
#include "kernel_services.h"

namespace bench {

const char* BuildName()
{
    static const std::string name = DescribeBuild();
    return name.c_str();
}

// A PlainEvent pointer is the event handle itself: nothing is allocated, so
// the baseline pays for the kernel calls alone.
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
