/* SPDX-License-Identifier: MIT */
// The module's wait and release as a benchmark reaches them: through the
// import library, or in a copy of the DLL loaded at run time, several of
// which may be loaded side by side. Every call is checked: a figure from a
// run whose calls misbehave means nothing.
#ifndef TESMO_BENCH_KEYED_MODULE_H
#define TESMO_BENCH_KEYED_MODULE_H

#include <cstdint>

#include "bench_status.h"
#include "tesmo.h"

namespace bench {

using KeyedCall = NTSTATUS(NTAPI*)(HANDLE handle, PVOID key, BOOLEAN alertable, PLARGE_INTEGER timeout);

struct KeyedModule {
    KeyedCall WaitForKeyedEvent;
    KeyedCall ReleaseKeyedEvent;
};

// Keys shared by every case: a key nobody ever waits on, for priming.
constexpr uintptr_t PrimingKey = 0x20000;
constexpr uintptr_t KeyStride = 4;

inline PVOID KeyOf(uintptr_t key)
{
    return reinterpret_cast<PVOID>(key);
}

inline void Wait(const KeyedModule& module, uintptr_t key)
{
    Expect(module.WaitForKeyedEvent(nullptr, KeyOf(key), 0, nullptr), StatusSuccess, "wait");
}

inline void Release(const KeyedModule& module, uintptr_t key)
{
    Expect(module.ReleaseKeyedEvent(nullptr, KeyOf(key), 0, nullptr), StatusSuccess, "release");
}

// A release that pairs only with a waiter already blocked on key.
inline NTSTATUS PollRelease(const KeyedModule& module, uintptr_t key)
{
    // The module copies the timeout out whole: a plain 64-bit zero serves.
    int64_t zero = 0;
    return module.ReleaseKeyedEvent(nullptr, KeyOf(key), 0, reinterpret_cast<PLARGE_INTEGER>(&zero));
}

// A thread's first call into a module makes its wake event there; a miss on
// a key nobody waits on makes it outside the timed part and leaves no trace.
inline void PrimeThread(const KeyedModule& module)
{
    Expect(PollRelease(module, PrimingKey), StatusTimeout, "priming release");
}

}  // namespace bench

#endif
