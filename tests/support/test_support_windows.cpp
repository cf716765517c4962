// SPDX-License-Identifier: MIT
// Windows implementation of the test support layer.
#include "test_support.h"

#include "handle_census.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace test_support {

// Under Wine an unhandled exception (a fault, or the checked module's trap)
// starts the debugger, which ends the process with exit code 0: a test
// runner would count the crash as a pass. Every test program instead ends at
// once with the exception code as its exit code.
static LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS* exception)
{
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p on thread %lu\n", static_cast<unsigned long>(code),
                 exception->ExceptionRecord->ExceptionAddress, static_cast<unsigned long>(GetCurrentThreadId()));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

static const LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = SetUnhandledExceptionFilter(EndWithTheExceptionCode);

struct TestThread {
    HANDLE Handle = nullptr;
    HANDLE Started = nullptr;
    std::function<void()> Body;
};

static DWORD WINAPI RunBody(LPVOID parameter)
{
    auto* thread = static_cast<TestThread*>(parameter);
    SetEvent(thread->Started);
    thread->Body();
    return 0;
}

TestThread* StartThread(std::function<void()> body)
{
    auto thread = std::make_unique<TestThread>();
    thread->Body = std::move(body);
    thread->Started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread->Handle = CreateThread(nullptr, 0, RunBody, thread.get(), 0, nullptr);
    if (thread->Started == nullptr || thread->Handle == nullptr) {
        std::abort();
    }
    // An APC queued to a thread that has not yet run would run before its body.
    WaitForSingleObject(thread->Started, INFINITE);
    CloseHandle(thread->Started);
    thread->Started = nullptr;
    return thread.release();
}

void JoinThread(TestThread* thread)
{
    WaitForSingleObject(thread->Handle, INFINITE);
    CloseHandle(thread->Handle);
    delete thread;
}

bool JoinThreadWithin(TestThread* thread, uint32_t milliseconds)
{
    if (WaitForSingleObject(thread->Handle, milliseconds) != WAIT_OBJECT_0) {
        return false;
    }
    JoinThread(thread);
    return true;
}

static void CALLBACK RunApc(ULONG_PTR parameter)
{
    std::unique_ptr<std::function<void()>> body(reinterpret_cast<std::function<void()>*>(parameter));
    (*body)();
}

void QueueApc(TestThread* thread, std::function<void()> body)
{
    auto* owned = new std::function<void()>(std::move(body));
    if (QueueUserAPC(RunApc, thread->Handle, reinterpret_cast<ULONG_PTR>(owned)) == 0) {
        std::abort();
    }
}

void RunPendingApcs()
{
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
}

void EndThisThread()
{
    ExitThread(0);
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
