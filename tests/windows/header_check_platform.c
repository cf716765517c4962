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
/* As a platform header that has the access rights would name them, spelt
 * otherwise: tesmo.h keeps a definition it finds (a redefinition is an
 * error here). */
#define KEYEDEVENT_WAKE (0x2)
#include "tesmo.h"
_Static_assert(KEYEDEVENT_WAKE == 0x0002, "the platform's KEYEDEVENT_WAKE kept");
#endif

_Static_assert(KEYEDEVENT_ALL_ACCESS == (STANDARD_RIGHTS_REQUIRED | KEYEDEVENT_WAIT | KEYEDEVENT_WAKE),
               "all access, as the platform's standard rights make it");

NTSTATUS HeaderCheckPlatformC(LARGE_INTEGER *timeout)
{
    HANDLE made = NULL;
    NTSTATUS status = NtOpenKeyedEvent(&made, KEYEDEVENT_ALL_ACCESS, NULL);
    return status != STATUS_SUCCESS ? status : NtReleaseKeyedEvent(made, made, FALSE, timeout);
}
