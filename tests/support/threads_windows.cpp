// SPDX-License-Identifier: MIT
// Windows implementation of the threads: kernel32 calls.
#include "threads.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace test_support {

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

TestThread* StartThread(std::function<void()> body, ThreadStack stack)
{
    // A small stack is reserved, not committed: a thousand of them must not
    // take a gigabyte of a 32-bit address space.
    const SIZE_T stackBytes = stack == ThreadStack::Small ? 64 * 1024 : 0;
    auto thread = std::make_unique<TestThread>();
    thread->Body = std::move(body);
    thread->Started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread->Handle = CreateThread(nullptr, stackBytes, RunBody, thread.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                                  nullptr);
    if (thread->Started == nullptr || thread->Handle == nullptr) {
        std::fprintf(stderr, "StartThread: no thread could be made (%lu)\n", GetLastError());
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

void EndThisThread()
{
    ExitThread(0);
}

void YieldThread()
{
    SwitchToThread();
}

}  // namespace test_support
