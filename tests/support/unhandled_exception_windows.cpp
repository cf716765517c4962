// SPDX-License-Identifier: MIT
// Under Wine an unhandled exception (a fault, or the checked module's trap)
// starts the debugger, which ends the process with exit code 0: a test
// runner would count the crash as a pass. Every test program links this file,
// and so ends at once with the exception code as its exit code instead.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS* exception)
{
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    std::fprintf(stderr, "unhandled exception 0x%08lx at %p on thread %lu\n", static_cast<unsigned long>(code),
                 exception->ExceptionRecord->ExceptionAddress, static_cast<unsigned long>(GetCurrentThreadId()));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

const LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = SetUnhandledExceptionFilter(EndWithTheExceptionCode);

}  // namespace
