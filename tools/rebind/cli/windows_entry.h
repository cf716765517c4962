// SPDX-License-Identifier: MIT
// What the Windows build does before and around the command line, so that
// every name a Windows user has reaches the tool and comes back readable:
// the arguments from the system's wide command line, wildcards expanded on
// wide names as cmd leaves them, and the two output streams written as
// the console shows them.
#pragma once

#include <string>
#include <vector>

namespace rebind {

// The command line as the system holds it (GetCommandLineW), split as the
// C runtime splits it for main, each argument in UTF-8; the first is the
// program's name.
std::vector<std::string> WindowsArguments();

// The arguments with each wildcard (* and ?, in the last part of a path)
// replaced by the names it matches there, in name order, case ignored as
// Windows ignores it; a pattern that matches nothing is added to
// *unmatched and left out.
[[nodiscard]] std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments,
                                                       std::vector<std::string>* unmatched);

// Sets std::cout and std::cerr to write their UTF-8 a line at a time: to a
// console as wide characters (WriteConsoleW), so that it shows every name
// whatever its code page; to a file or a pipe as UTF-8. Call once, before
// anything is written; they stay so until the process ends.
void UseWindowsOutput();

}  // namespace rebind
