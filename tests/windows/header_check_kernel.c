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

/* The kernel headers spell the standard rights otherwise than winnt.h. */
_Static_assert(KEYEDEVENT_ALL_ACCESS == (STANDARD_RIGHTS_REQUIRED | KEYEDEVENT_WAIT | KEYEDEVENT_WAKE),
               "all access, as the platform's standard rights make it");

NTSTATUS HeaderCheckKernelC(PLARGE_INTEGER timeout, POBJECT_ATTRIBUTES attributes)
{
    HANDLE made = NULL;
    NTSTATUS status = NtCreateKeyedEvent(&made, KEYEDEVENT_ALL_ACCESS, attributes, 0);
    return status != STATUS_SUCCESS ? status : NtWaitForKeyedEvent(made, &made, TRUE, timeout);
}
