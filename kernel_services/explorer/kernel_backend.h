/* SPDX-License-Identifier: MIT */
// Explorer backend: sizes of the kernel objects that the module embeds.
#ifndef TESMO_KERNEL_BACKEND_H
#define TESMO_KERNEL_BACKEND_H

#include <stddef.h>

// Room for a ModelLock (model_world.h checks that it fits).
constexpr size_t KernelLockBytes = 16;
constexpr size_t KernelLockAlignment = alignof(void*);

#endif
