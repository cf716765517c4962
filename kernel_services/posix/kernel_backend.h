/* SPDX-License-Identifier: MIT */
// POSIX backend: sizes of the kernel objects that the module embeds.
#ifndef TESMO_KERNEL_BACKEND_H
#define TESMO_KERNEL_BACKEND_H

#include <stddef.h>

// Room for a pthread mutex and the record of its owner; kernel_services.cpp
// checks that its lock fits.
constexpr size_t KernelLockBytes = 64;
constexpr size_t KernelLockAlignment = 16;

#endif
