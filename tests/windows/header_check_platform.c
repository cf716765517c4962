/* SPDX-License-Identifier: MIT */
/* tesmo.h beside the platform's user-mode headers for native-interface
 * callers, compiled with it first (TESMO_HEADER_FIRST) and last. A typedef
 * repeated with another type, or a function declared again differently, is
 * a compile error. */
#ifdef TESMO_HEADER_FIRST
#include "tesmo.h"
#endif

/* The status codes from ntstatus.h rather than windows.h, as such callers do. */
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <winternl.h>

#ifndef TESMO_HEADER_FIRST
#include "tesmo.h"
#endif

NTSTATUS HeaderCheckPlatformC(LARGE_INTEGER *timeout)
{
    HANDLE made = NULL;
    NTSTATUS status = NtOpenKeyedEvent(&made, EVENT_ALL_ACCESS, NULL);
    return status != STATUS_SUCCESS ? status : NtReleaseKeyedEvent(made, made, FALSE, timeout);
}
