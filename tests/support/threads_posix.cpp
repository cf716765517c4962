// SPDX-License-Identifier: MIT
// Host implementation of the threads: the POSIX backend's own
// (kernel_control.h), which deliver their user APCs inside the backend's
// alertable waits and their thread detach as they end.
#include "threads.h"

#include <sched.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kernel_control.h"
#include "kernel_services.h"

namespace test_support {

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

TestThread* StartThread(std::function<void()> body, ThreadStack stack)
{
    // As on Windows: enough for the benchmarks' bodies, and a thousand parked
    // threads stay cheap.
    const size_t stackBytes = stack == ThreadStack::Small ? 256 * 1024 : 0;
    auto thread = std::make_unique<TestThread>();
    thread->Body = std::move(body);
    thread->Thread = kernel_control::StartThread(RunBody, thread.get(), stackBytes);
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

void EndThisThread()
{
    kernel_control::EndThisThread();
}

void YieldThread()
{
    sched_yield();
}

}  // namespace test_support
