// SPDX-License-Identifier: MIT
// Windows implementation of the benchmark's platform layer: kernel32 calls.
#include "bench_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

static std::string DescribeBuild()
{
    std::string name = "windows build (tesmo.dll)";
    // Present only in Wine's ntdll; it is how a program learns it runs there.
    using WineGetVersion = const char*(__cdecl*)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto* getVersion = ntdll == nullptr
                           ? nullptr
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

const char* BuildName()
{
    static const std::string name = DescribeBuild();
    return name.c_str();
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

void SleepMilliseconds(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

uint64_t NowNanoseconds()
{
    static const uint64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    const auto ticks = static_cast<uint64_t>(count.QuadPart);
    // Split so that the product cannot overflow for any uptime.
    return ticks / frequency * 1000000000u + ticks % frequency * 1000000000u / frequency;
}

// A PlainEvent pointer is the event handle itself: nothing is allocated, so
// the baseline pays for the kernel calls alone.
static HANDLE HandleOf(PlainEvent* event)
{
    return reinterpret_cast<HANDLE>(event);
}

PlainEvent* CreatePlainEvent()
{
    HANDLE handle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        std::fprintf(stderr, "CreateEventW failed: %lu\n", GetLastError());
        std::abort();
    }
    return reinterpret_cast<PlainEvent*>(handle);
}

void SignalPlainEvent(PlainEvent* event)
{
    SetEvent(HandleOf(event));
}

void WaitPlainEvent(PlainEvent* event)
{
    WaitForSingleObject(HandleOf(event), INFINITE);
}

bool PollPlainEvent(PlainEvent* event)
{
    return WaitForSingleObjectEx(HandleOf(event), 0, FALSE) == WAIT_OBJECT_0;
}

void ClosePlainEvent(PlainEvent* event)
{
    CloseHandle(HandleOf(event));
}

void CloseKeyedEventHandle(HANDLE handle)
{
    CloseHandle(handle);
}

}  // namespace bench
