/* SPDX-License-Identifier: MIT */
// The rendezvous behind both wait and release.
#ifndef TESMO_RENDEZVOUS_H
#define TESMO_RENDEZVOUS_H

#include <stdint.h>

#include "calls_in_progress.h"
#include "kernel_services.h"
#include "tesmo.h"

// Meets a partner of the opposite kind on key.
//
// ownQueue is the head of the caller's kind (&Module.WaiterQueue for a wait,
// &Module.ReleaserQueue for a release), oppositeQueue the other one.
// If the opposite queue holds a block with key, takes the oldest one, wakes its
// owner and returns STATUS_SUCCESS without blocking. Otherwise blocks until a
// partner takes this call (STATUS_SUCCESS), the timeout elapses
// (STATUS_TIMEOUT), a user APC ends an alertable wait (STATUS_USER_APC), or
// the kernel wait fails (STATUS_UNSUCCESSFUL). STATUS_NO_MEMORY if the
// thread's wake event, or the private event of a call made by an APC inside
// an alertable wait, cannot be made; then nothing has changed.
//
// Must run between a successful attach and the process detach. Takes and
// leaves QueueLock; the caller must not hold it.
NTSTATUS RendezvousOnKey(KeyedWaitBlock** ownQueue, KeyedWaitBlock** oppositeQueue, uintptr_t key, uint8_t alertable,
                         const LARGE_INTEGER* timeout);

// Returns the calling thread's wake event, making it on the thread's first
// call, or null if it cannot be made (the next call tries again). Does not
// block. Must not be called from an APC inside an alertable rendezvous wait,
// whose thread's event is in use.
HANDLE GetThreadWakeEvent();

#endif
