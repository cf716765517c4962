/* SPDX-License-Identifier: MIT */
/*
 * tesmo.h: the keyed-event functions of the Windows native interface, as
 * tesmo.dll supplies them.
 *
 * A keyed event is a rendezvous on a key. A wait on a key blocks until some
 * thread releases the same key, and a release blocks until some thread waits
 * on it; each release pairs with exactly one wait. Whichever side arrives
 * second takes the oldest blocked partner with the same key, wakes it, and
 * returns at once.
 *
 * For Windows NT 4.0 with Service Pack 3 or later and Windows 2000 on IA-32
 * (an i486 or later), which lack these functions (the native ones exist from
 * Windows XP on). It needs 14 kernel32 functions, present since NT 3.51 but
 * for InitializeCriticalSectionAndSpinCount (NT 4.0 SP3), and takes one of the
 * process's thread-local storage slots (NT 4.0 gives a process 64). On later
 * systems it works the same, with a key space of its own, separate from that
 * of the native functions that other modules of the process may use.
 *
 * Where this module differs from the operating system's own functions:
 *  - the key space is process-wide: the handle passed to wait and release is
 *    never read, so any handle value, null included, meets any other;
 *  - create and open return a plain unnamed event handle that the module never
 *    uses; open never finds an existing object;
 *  - keys are compared whole: no bit of a key is reserved;
 *  - a thread is inside at most one wait or release at a time, except for a
 *    call made by a user APC inside an alertable wait, which is a rendezvous
 *    of its own (see NtWaitForKeyedEvent);
 *  - a call in progress on a thread ended with TerminateThread stays queued,
 *    since the module is given no notice of that end, and a later partner
 *    pairs with it (a thread that ends with ExitThread leaves nothing behind);
 *  - the handle pointer of create and open and the timeout pointer of wait and
 *    release are used without a check: a bad one faults in the calling thread,
 *    where the native functions return STATUS_ACCESS_VIOLATION;
 *  - unloading the module while other threads that used it are still alive
 *    leaves each of their wake events (one event per thread) open until the
 *    process ends.
 *
 * Usable from C (C11 or later) and C++. Needs no other header; include it
 * before or after windows.h, winternl.h or ntstatus.h: its types are the
 * platform's own. LARGE_INTEGER and OBJECT_ATTRIBUTES are named here but left
 * for the platform's headers to define, so a caller that builds a timeout
 * includes windows.h; the status codes are in ntstatus.h.
 */
#ifndef TESMO_H
#define TESMO_H

/* The release this header belongs to, and the project's one version: the
 * build reads it from here into tesmo.dll's version resource, whose file and
 * product version are MAJOR.MINOR.PATCH.0. */
#define TESMO_VERSION_MAJOR 1
#define TESMO_VERSION_MINOR 1
#define TESMO_VERSION_PATCH 0

#ifdef _WIN32
#ifndef NTAPI
#define NTAPI __stdcall
#endif
#ifndef TESMO_API
#define TESMO_API __declspec(dllimport)
#endif
#else
#ifndef NTAPI
#define NTAPI
#endif
#ifndef TESMO_API
#define TESMO_API
#endif
#endif

/* The same types as the platform headers declare; repeating an identical
 * typedef is allowed in C11 and C++. */
typedef void *PVOID;
typedef void *HANDLE;
typedef HANDLE *PHANDLE;
#ifdef _WIN32
typedef unsigned long ULONG;
#else
/* 32 bits wide, as on Windows, for builds on other systems. */
typedef unsigned int ULONG;
#endif
typedef ULONG ACCESS_MASK;
typedef unsigned char BOOLEAN;
#ifdef _WIN32
typedef long NTSTATUS;
#else
typedef int NTSTATUS;
#endif
typedef union _LARGE_INTEGER LARGE_INTEGER;
typedef LARGE_INTEGER *PLARGE_INTEGER;
typedef struct _OBJECT_ATTRIBUTES OBJECT_ATTRIBUTES;
typedef OBJECT_ATTRIBUTES *POBJECT_ATTRIBUTES;

/*
 * Access rights of a keyed-event handle, as the native functions check them:
 * wait needs KEYEDEVENT_WAIT on its handle, release KEYEDEVENT_WAKE. This
 * module reads no handle and ignores the mask, but a caller that may also
 * run on the native functions (Windows XP and later, or a program linked so
 * that the four come from ntdll) asks for the rights it uses: a handle
 * created with 0 gets STATUS_ACCESS_DENIED (0xC0000022) there from every wait
 * and release. Pass KEYEDEVENT_ALL_ACCESS unless there is reason for less.
 * Each is defined here only where the platform's headers have not.
 */
#ifndef KEYEDEVENT_WAIT
#define KEYEDEVENT_WAIT 0x0001
#endif
#ifndef KEYEDEVENT_WAKE
#define KEYEDEVENT_WAKE 0x0002
#endif
#ifndef KEYEDEVENT_ALL_ACCESS
/* STANDARD_RIGHTS_REQUIRED (0x000F0000) | KEYEDEVENT_WAIT | KEYEDEVENT_WAKE,
 * spelt out so that it needs no other header. */
#define KEYEDEVENT_ALL_ACCESS (0x000F0000L | KEYEDEVENT_WAIT | KEYEDEVENT_WAKE)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Makes a new keyed-event handle: an unnamed event that belongs to the caller,
 * who closes it with CloseHandle. The module never uses it again.
 * access, attributes and flags are not used here; a portable caller passes
 * KEYEDEVENT_ALL_ACCESS (or the rights it needs, see above), NULL or a valid
 * OBJECT_ATTRIBUTES, and 0.
 * Does not block.
 * Returns STATUS_SUCCESS (0) and stores the handle in *handle, or
 * STATUS_UNSUCCESSFUL (0xC0000001) if no event can be made, leaving *handle
 * as it was.
 * handle must point to writable memory; the module does not check it, and a
 * bad pointer faults in the calling thread.
 */
TESMO_API NTSTATUS NTAPI NtCreateKeyedEvent(PHANDLE handle, ACCESS_MASK access,
                                            POBJECT_ATTRIBUTES attributes, ULONG flags);

/*
 * Exactly as NtCreateKeyedEvent: it always makes a new handle, whatever name
 * or attributes it is given.
 */
TESMO_API NTSTATUS NTAPI NtOpenKeyedEvent(PHANDLE handle, ACCESS_MASK access,
                                          POBJECT_ATTRIBUTES attributes);

/*
 * Waits on key. If a release on key is blocked, pairs with the oldest one,
 * wakes it and returns at once, whatever the timeout. Otherwise blocks until
 * a release on key takes this wait, the timeout elapses, or (alertable only)
 * a user APC is delivered to the thread.
 *
 * handle: not used here; a portable caller passes a handle made by create or
 *   open with KEYEDEVENT_WAIT (KEYEDEVENT_WAKE for release), which the native
 *   functions check. key: compared for equality only.
 * alertable: only its low byte counts; nonzero lets user APCs end the wait.
 * timeout: null for no limit; negative for an interval of -*timeout 100-ns
 *   units (rounded up to whole milliseconds); positive for an absolute system
 *   time (100-ns units since 1601-01-01 UTC); zero to pair only with a
 *   partner already blocked. Read without a check: a bad pointer faults in
 *   the calling thread.
 *
 * Returns STATUS_SUCCESS (0) once paired with exactly one release;
 * STATUS_TIMEOUT (0x102) if the timeout elapsed unpaired; STATUS_USER_APC
 * (0xC0) if a user APC ended an alertable wait unpaired;
 * STATUS_UNSUCCESSFUL (0xC0000001) if the kernel wait failed;
 * STATUS_NO_MEMORY (0xC0000017) if the thread's wake event, made on its
 * first call, could not be made, or for a call made by a user APC inside an
 * alertable wait, the event of its own that it makes (nothing happened; a
 * later call tries again).
 * A pairing always wins: if a partner took this wait just as it ended for
 * another reason, the result is STATUS_SUCCESS.
 *
 * A user APC that runs inside an alertable wait may itself wait or release:
 * that call is a rendezvous of its own and never takes the interrupted call's
 * wake-up, nor gives it away. If it releases the very key that its
 * interrupted wait is blocked on, it pairs with that wait, and both return
 * STATUS_SUCCESS.
 *
 * A user APC may end its thread (ExitThread) while calls of the thread are in
 * progress: as the thread detaches, every one of them that no partner has
 * taken leaves its queue, so no later partner pairs with it, and the events
 * made for them are closed. A partner that took one of them just before keeps
 * its STATUS_SUCCESS: the pairing was made, and its partner then ended.
 * Call only while the module is loaded.
 */
TESMO_API NTSTATUS NTAPI NtWaitForKeyedEvent(HANDLE handle, PVOID key, BOOLEAN alertable,
                                             PLARGE_INTEGER timeout);

/*
 * Releases key: exactly as NtWaitForKeyedEvent, with the roles of wait and
 * release exchanged. A release pairs only with a wait, never with another
 * release.
 */
TESMO_API NTSTATUS NTAPI NtReleaseKeyedEvent(HANDLE handle, PVOID key, BOOLEAN alertable,
                                             PLARGE_INTEGER timeout);

#ifdef __cplusplus
}
#endif

#endif /* TESMO_H */
