/* SPDX-License-Identifier: MIT */
// One blocked call, as the queues hold it.
#ifndef TESMO_KEYED_WAIT_BLOCK_H
#define TESMO_KEYED_WAIT_BLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "kernel_services.h"

// Lives in its caller's frame for the length of the call; linked into a queue
// only while it has been neither matched nor withdrawn.
struct KeyedWaitBlock {
    KeyedWaitBlock* Next;  // towards the newest block; null for the last
    uintptr_t Key;         // compared for equality only
    HANDLE WakeEvent;      // the event its owner blocks on
    uint32_t Matched;      // 0 while queued; 1 once a partner has matched it
};

static_assert(offsetof(KeyedWaitBlock, Next) == 0, "KeyedWaitBlock layout");
static_assert(offsetof(KeyedWaitBlock, Key) == sizeof(void*), "KeyedWaitBlock layout");
static_assert(offsetof(KeyedWaitBlock, WakeEvent) == 2 * sizeof(void*), "KeyedWaitBlock layout");
static_assert(offsetof(KeyedWaitBlock, Matched) == 3 * sizeof(void*), "KeyedWaitBlock layout");
static_assert(sizeof(void*) != 4 || sizeof(KeyedWaitBlock) == 16, "four 32-bit fields on a 32-bit build");

#endif
