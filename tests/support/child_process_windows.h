/* SPDX-License-Identifier: MIT */
// The test program run again as a child process, for a case that must have a
// process of its own: one that ends the process, leaves a lock held for good,
// or takes what the rest of the run needs. Windows only.
#ifndef TESMO_CHILD_PROCESS_WINDOWS_H
#define TESMO_CHILD_PROCESS_WINDOWS_H

#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace test_support {

// How a child ended: Ended false if it was still running at the bound (it was
// then ended by force, and ExitCode means nothing).
struct ChildEnd {
    bool Ended;
    DWORD ExitCode;
};

// Starts this program with arguments after its own path (their words
// separated by spaces, none quoted), passing on the handles marked
// inheritable, and waits up to milliseconds for it to end. Aborts if the
// child cannot be started.
ChildEnd RunThisProgram(const std::string& arguments, DWORD milliseconds);

}  // namespace test_support

#endif
