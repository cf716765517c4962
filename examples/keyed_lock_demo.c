/* SPDX-License-Identifier: MIT */
/*
 * A four-byte lock built on keyed events, shared by four threads.
 *
 * The lock word holds a "held" bit and a count of waiters. A thread that finds
 * the lock held counts itself in and waits on the lock's address. The holder,
 * on unlocking, hands the lock straight to one waiter: it leaves the held bit
 * set, counts one waiter out and releases the key. The waiter it counted out
 * may not have reached its wait yet; the release then blocks until it does.
 * That is the guarantee a keyed event gives and a plain event does not: the
 * wake-up cannot be lost in the gap between counting in and waiting.
 *
 * It first says which file its keyed-event functions come from: tesmo.dll
 * beside it, when it is linked as it should be.
 */
#include <stdio.h>

#include <windows.h>

#include "tesmo.h"

enum { Threads = 4, Rounds = 5000, ShownHandoffs = 6 };

#define LOCK_HELD 1L
#define ONE_WAITER 2L

typedef struct {
    volatile LONG Word;
} CompactLock;

static CompactLock Lock;
static HANDLE KeyedEvent;   /* made by main before the threads start */
static long Counter;        /* guarded by Lock */
static long HandoffsShown;  /* guarded by Lock */
static long Waits[Threads]; /* each thread's own */
static long Releases[Threads];

/* The file of the module that holds NtWaitForKeyedEvent, found from the
 * function's address (VirtualQuery: present on every Windows NT). */
static void ShowModuleInUse(void)
{
    MEMORY_BASIC_INFORMATION region;
    char path[MAX_PATH];
    if (VirtualQuery((LPCVOID)(INT_PTR)NtWaitForKeyedEvent, &region, sizeof region) != 0 &&
        GetModuleFileNameA((HMODULE)region.AllocationBase, path, MAX_PATH) != 0) {
        printf("keyed-event functions from %s\n", path);
    }
}

static void LockAcquire(int self)
{
    for (;;) {
        LONG old = Lock.Word;
        if ((old & LOCK_HELD) == 0) {
            if (InterlockedCompareExchange(&Lock.Word, old | LOCK_HELD, old) == old) {
                return;
            }
        } else if (InterlockedCompareExchange(&Lock.Word, old + ONE_WAITER, old) == old) {
            /* Counted in: the next holder to unlock hands the lock to a waiter. */
            NTSTATUS status = NtWaitForKeyedEvent(KeyedEvent, (PVOID)&Lock, FALSE, NULL);
            if (status != 0) {
                printf("thread %d: wait failed with 0x%08lX\n", self, (unsigned long)status);
                ExitProcess(2);
            }
            ++Waits[self];
            return; /* the lock is ours: the held bit was never cleared */
        }
    }
}

static void LockRelease(int self)
{
    for (;;) {
        LONG old = Lock.Word;
        if (old == LOCK_HELD) {
            if (InterlockedCompareExchange(&Lock.Word, 0, old) == old) {
                return;
            }
        } else if (InterlockedCompareExchange(&Lock.Word, old - ONE_WAITER, old) == old) {
            if (HandoffsShown < ShownHandoffs) {
                ++HandoffsShown;
                printf("  thread %d hands the lock to a waiter (counter %ld, %ld waiting)\n", self, Counter,
                       (old >> 1));
            }
            NTSTATUS status = NtReleaseKeyedEvent(KeyedEvent, (PVOID)&Lock, FALSE, NULL);
            if (status != 0) {
                printf("thread %d: release failed with 0x%08lX\n", self, (unsigned long)status);
                ExitProcess(2);
            }
            ++Releases[self];
            return;
        }
    }
}

static DWORD WINAPI Worker(LPVOID parameter)
{
    int self = (int)(INT_PTR)parameter;
    for (int round = 0; round < Rounds; ++round) {
        LockAcquire(self);
        long seen = Counter;
        if ((round & 255) == 0) {
            Sleep(1); /* hold the lock a while now and then, so the others pile up behind it */
        }
        Counter = seen + 1;
        LockRelease(self);
    }
    return 0;
}

int main(void)
{
    HANDLE threads[Threads];

    ShowModuleInUse();
    /* The rights wait and release need, which the native functions check. */
    if (NtCreateKeyedEvent(&KeyedEvent, KEYEDEVENT_ALL_ACCESS, NULL, 0) != 0) {
        printf("could not create a keyed event\n");
        return 1;
    }
    printf("tesmo demo: %d threads add 1 to a shared counter %d times each,\n", Threads, Rounds);
    printf("under a 4-byte lock whose waiters sleep on a keyed event.\n");

    for (int i = 0; i < Threads; ++i) {
        threads[i] = CreateThread(NULL, 0, Worker, (LPVOID)(INT_PTR)i, 0, NULL);
        if (threads[i] == NULL) {
            printf("could not start thread %d\n", i);
            return 1;
        }
    }
    WaitForMultipleObjects(Threads, threads, TRUE, INFINITE);

    long waits = 0;
    long releases = 0;
    for (int i = 0; i < Threads; ++i) {
        CloseHandle(threads[i]);
        printf("thread %d: waited on the keyed event %ld times, handed the lock on %ld times\n", i, Waits[i],
               Releases[i]);
        waits += Waits[i];
        releases += Releases[i];
    }
    CloseHandle(KeyedEvent);

    const long expected = (long)Threads * Rounds;
    const int ok = Counter == expected && waits == releases && Lock.Word == 0;
    printf("counter: %ld of %ld expected; keyed-event waits %ld, releases %ld; lock word %ld\n", Counter, expected,
           waits, releases, (long)Lock.Word);
    printf("%s\n", ok ? "OK: nothing lost or doubled" : "FAILED: the counts disagree");
    return ok ? 0 : 1;
}
