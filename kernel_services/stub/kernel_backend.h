/* SPDX-License-Identifier: MIT */
// Stub backend: sizes of the kernel objects the module embeds.
#ifndef TESMO_KERNEL_BACKEND_H
#define TESMO_KERNEL_BACKEND_H

#include <stddef.h>

constexpr size_t KernelLockBytes = sizeof(void*);
constexpr size_t KernelLockAlignment = alignof(void*);

#endif
