/* SPDX-License-Identifier: MIT */
// The control of the stub backend, a kernel-free backend for measuring the
// module's own work: one thread, no kernel calls. An event is a flag. A wait
// that would block (any but a poll) calls a hook instead, which may call into
// the module again (so that one thread can keep many blocks queued, one per
// nesting level); the wait then ends signalled if the hook signalled it, and
// times out otherwise.
#ifndef TESMO_STUB_CONTROL_H
#define TESMO_STUB_CONTROL_H

// Called by a wait whose event is not signalled, in place of blocking.
extern void (*StubBlockedWaitHook)();

#endif
