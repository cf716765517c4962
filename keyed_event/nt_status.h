/* SPDX-License-Identifier: MIT */
// The NTSTATUS results the module returns.
#ifndef TESMO_NT_STATUS_H
#define TESMO_NT_STATUS_H

#include "tesmo.h"

// The first three are non-negative, so a caller testing status >= 0 counts a timeout as success;
// the 0xC0000000 range is negative.
constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);

#endif
