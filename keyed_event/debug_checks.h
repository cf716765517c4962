/* SPDX-License-Identifier: MIT */
// Checks that cost nothing in the shipped module. The checked build (without
// NDEBUG) stops the process at the first broken invariant, so a fault shows
// where it is made rather than where it does harm.
#ifndef TESMO_DEBUG_CHECKS_H
#define TESMO_DEBUG_CHECKS_H

#ifdef NDEBUG
#define KEYED_EVENT_ASSERT(condition) ((void)0)
#else
#define KEYED_EVENT_ASSERT(condition) ((condition) ? (void)0 : __builtin_trap())
#endif

#endif
