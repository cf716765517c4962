/* SPDX-License-Identifier: MIT */
// The rendezvous behind both wait and release.
#ifndef TESMO_RENDEZVOUS_H
#define TESMO_RENDEZVOUS_H

#include <stdint.h>

#include "tesmo.h"

// What a call is: a wait, which only a release matches, or a release, which
// only a wait matches.
enum class CallKind : uint8_t { Wait, Release };

// Meets a partner of the opposite kind on key.
//
// If the opposite kind's queue holds a block with key, matches the oldest
// one, wakes its owner and returns STATUS_SUCCESS without blocking. Otherwise
// blocks in its own kind's queue until a partner matches this call
// (STATUS_SUCCESS), the timeout elapses (STATUS_TIMEOUT), a user APC ends an
// alertable wait (STATUS_USER_APC), or the kernel wait fails
// (STATUS_UNSUCCESSFUL). STATUS_NO_MEMORY if the thread's wake event, or the
// private event of a call made by an APC inside an alertable wait, cannot be
// made; then nothing has changed.
//
// Must run between a successful attach and the process detach. Takes and
// leaves QueueLock; the caller must not hold it.
NTSTATUS RendezvousOnKey(CallKind kind, uintptr_t key, uint8_t alertable, const LARGE_INTEGER* timeout);

#endif
