// SPDX-License-Identifier: MIT
// Windows implementation of the benchmark's platform layer: kernel32 calls.
// tesmo.dll comes in through its import library; the baseline's event is the
// Windows backend's (bench_platform_shared.cpp).
#include "bench_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

std::string DescribeBuild()
{
    std::string name = "windows build (tesmo.dll)";
    // Present only in Wine's ntdll; it is how a program learns it runs there.
    using WineGetVersion = const char*(__cdecl*)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto* getVersion = ntdll == nullptr ? nullptr
                                        : reinterpret_cast<WineGetVersion>(
                                              reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    if (getVersion != nullptr) {
        name += " under Wine ";
        name += getVersion();
    } else {
        name += " on Windows";
    }
    return name;
}

const char* BuildTag()
{
    return "windows";
}

struct BenchThread {
    HANDLE Handle;
    void (*Body)(void*);
    void* Context;
};

static DWORD WINAPI RunBody(LPVOID parameter)
{
    auto* thread = static_cast<BenchThread*>(parameter);
    thread->Body(thread->Context);
    return 0;
}

// Enough for the bodies here; a thousand parked threads must not reserve a
// gigabyte of address space in a 32-bit process.
constexpr SIZE_T ThreadStackBytes = 64 * 1024;

BenchThread* StartThread(void (*body)(void*), void* context)
{
    auto* thread = new BenchThread{nullptr, body, context};
    thread->Handle = CreateThread(nullptr, ThreadStackBytes, RunBody, thread, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                  nullptr);
    if (thread->Handle == nullptr) {
        std::fprintf(stderr, "CreateThread failed: %lu\n", GetLastError());
        std::abort();
    }
    return thread;
}

void JoinThread(BenchThread* thread)
{
    WaitForSingleObject(thread->Handle, INFINITE);
    CloseHandle(thread->Handle);
    delete thread;
}

void YieldThread()
{
    SwitchToThread();
}

}  // namespace bench
