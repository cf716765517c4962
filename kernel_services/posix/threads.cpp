// SPDX-License-Identifier: MIT
// POSIX backend: the threads the module runs on, their user APCs, and the
// threads started for tests (kernel_control.h, "Threads and user APCs").
#include "kernel_services.h"

#include <setjmp.h>

#include "backend_internal.h"

namespace posix_backend {

// Tells a join that the test thread's detach is over (below, with the
// thread's record).
void NoteDetachOver(kernel_control::KernelThread* thread);

namespace {

// Zero-initialized and trivially destructible: it lasts until the thread's
// key destructors have run, which is when its thread detach is delivered.
thread_local ThreadRecord CurrentThread;

pthread_key_t ThreadEndKey;
pthread_once_t ThreadEndKeyOnce = PTHREAD_ONCE_INIT;

void OnThreadEnd(void*)
{
    ThreadRecord& self = CurrentThread;
    self.Ending = true;
    if (!self.DetachDelivered) {
        DeliverThreadDetach();
    }
    if (self.LocksHeld != 0) {
        BackendFault("a thread ended while holding a lock");
    }
    if (self.StartedAs != nullptr) {
        NoteDetachOver(self.StartedAs);
    }
}

// Frees a list of APCs that will never run.
void DropApcs(ApcNode* node)
{
    while (node != nullptr) {
        ApcNode* next = node->Next;
        delete node;
        node = next;
    }
}

void CreateThreadEndKey()
{
    if (pthread_key_create(&ThreadEndKey, OnThreadEnd) != 0) {
        BackendFault("no thread key for thread-end notifications");
    }
}

}  // namespace

ThreadRecord& Self()
{
    ThreadRecord& self = CurrentThread;
    if (!self.EndArmed && !self.Ending) {
        pthread_once(&ThreadEndKeyOnce, CreateThreadEndKey);
        pthread_setspecific(ThreadEndKey, &self);
        self.EndArmed = true;
    }
    return self;
}

void RunApcs(ThreadRecord& self, ApcNode* node)
{
    size_t count = 0;
    ApcNode* last = nullptr;
    for (ApcNode* each = node; each != nullptr; each = each->Next) {
        ++count;
        last = each;
    }
    if (last == nullptr) {
        return;
    }
    // Ahead of any that an outer wait has still to run.
    last->Next = self.Unrun;
    self.Unrun = node;
    for (; count != 0; --count) {
        ApcNode* next = self.Unrun;
        self.Unrun = next->Next;
        const ApcNode apc = *next;
        delete next;
        apc.Routine(apc.Context);
    }
}

}  // namespace posix_backend

using namespace posix_backend;

// --- Threads started for tests -----------------------------------------------

struct kernel_control::KernelThread {
    pthread_t Thread;
    void (*Body)(void*);
    void* Context;
    // Under BackendMutex.
    ThreadRecord* Record;
    bool Started;
    bool Finished;    // past its body
    bool DetachOver;  // past its thread detach too
    pthread_cond_t Changed;
};

void posix_backend::NoteDetachOver(kernel_control::KernelThread* thread)
{
    MutexHold hold(BackendMutex);
    thread->DetachOver = true;
    pthread_cond_broadcast(&thread->Changed);
}

namespace {

void* RunThread(void* parameter)
{
    auto* thread = static_cast<kernel_control::KernelThread*>(parameter);
    ThreadRecord& self = Self();
    self.StartedAs = thread;
    {
        MutexHold hold(BackendMutex);
        thread->Record = &self;
        thread->Started = true;
        pthread_cond_broadcast(&thread->Changed);
    }
    // EndThisThread resumes here, its frames abandoned.
    self.EndOfBodySet = true;
    if (setjmp(self.EndOfBody) == 0) {
        thread->Body(thread->Context);
    }
    self.EndOfBodySet = false;

    // APCs that never met an alertable wait are dropped, as the thread ends.
    ApcNode* undelivered = nullptr;
    {
        MutexHold hold(BackendMutex);
        undelivered = self.ApcHead;
        self.ApcHead = nullptr;
        self.ApcTail = nullptr;
        thread->Finished = true;
        pthread_cond_broadcast(&thread->Changed);
    }
    DropApcs(undelivered);
    return nullptr;
}

}  // namespace

namespace kernel_control {

KernelThread* StartThread(void (*body)(void*), void* context, size_t stackBytes)
{
    auto* thread = new KernelThread{};
    thread->Body = body;
    thread->Context = context;
    InitializeMonotonicCondition(&thread->Changed);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackBytes != 0) {
        pthread_attr_setstacksize(&attributes, stackBytes);
    }
    const int error = pthread_create(&thread->Thread, &attributes, RunThread, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        BackendFault("StartThread: no thread could be made");
    }
    MutexHold hold(BackendMutex);
    while (!thread->Started) {
        WaitOnCondition(&thread->Changed, nullptr);
    }
    return thread;
}

bool JoinThread(KernelThread* thread, uint32_t milliseconds)
{
    {
        MutexHold hold(BackendMutex);
        const bool limited = milliseconds != INFINITE;
        const timespec deadline = limited ? MonotonicDeadline(milliseconds) : timespec{};
        bool expired = false;
        // The bound holds for the thread detach too: a detach that blocks is
        // a thread that has not ended.
        while (!thread->DetachOver) {
            if (expired) {
                return false;
            }
            expired = WaitOnCondition(&thread->Changed, limited ? &deadline : nullptr);
        }
    }
    // Past its detach: what is left of its end does not wait.
    pthread_join(thread->Thread, nullptr);
    pthread_cond_destroy(&thread->Changed);
    delete thread;
    return true;
}

void QueueUserApc(KernelThread* thread, void (*routine)(void*), void* context)
{
    auto* node = new ApcNode{routine, context, nullptr};
    MutexHold hold(BackendMutex);
    if (thread->Finished) {
        BackendFault("QueueUserApc: the thread has ended");
    }
    ThreadRecord& target = *thread->Record;
    if (target.ApcTail == nullptr) {
        target.ApcHead = node;
    } else {
        target.ApcTail->Next = node;
    }
    target.ApcTail = node;
    if (target.AlertableWaitOn != nullptr) {
        pthread_cond_broadcast(&target.AlertableWaitOn->Changed);
    }
}

void EndThisThread()
{
    ThreadRecord& self = Self();
    if (!self.EndOfBodySet) {
        BackendFault("EndThisThread: not on a thread made by StartThread");
    }
    if (self.LocksHeld != 0) {
        BackendFault("a thread ended while holding a lock");
    }
    DeliverThreadDetach();
    self.DetachDelivered = true;
    DropApcs(self.Unrun);
    self.Unrun = nullptr;
    longjmp(self.EndOfBody, 1);
}

}  // namespace kernel_control
