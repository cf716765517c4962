/* SPDX-License-Identifier: MIT */
/* tesmo.h beside the platform's kernel-mode headers, which declare the
 * native interface's types in full, compiled with it first
 * (TESMO_HEADER_FIRST) and last. C only: those headers are not C++-clean with
 * this toolchain. */
#ifdef TESMO_HEADER_FIRST
#include "tesmo.h"
#endif

#include <ntifs.h>

#ifndef TESMO_HEADER_FIRST
#include "tesmo.h"
#endif

NTSTATUS HeaderCheckKernelC(PLARGE_INTEGER timeout, POBJECT_ATTRIBUTES attributes)
{
    HANDLE made = NULL;
    NTSTATUS status = NtCreateKeyedEvent(&made, GENERIC_ALL, attributes, 0);
    return status != STATUS_SUCCESS ? status : NtWaitForKeyedEvent(made, &made, TRUE, timeout);
}
