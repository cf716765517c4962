/* SPDX-License-Identifier: MIT */
// Windows backend: sizes of the kernel objects that the module embeds.
#ifndef TESMO_KERNEL_BACKEND_H
#define TESMO_KERNEL_BACKEND_H

#include <stddef.h>

// sizeof and alignof CRITICAL_SECTION; kernel_services.cpp checks them
// against windows.h.
constexpr size_t KernelLockBytes = sizeof(void*) == 4 ? 24 : 40;
constexpr size_t KernelLockAlignment = alignof(void*);

#endif
