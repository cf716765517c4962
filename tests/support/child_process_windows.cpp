// SPDX-License-Identifier: MIT
#include "child_process_windows.h"

#include <cstdio>
#include <cstdlib>

namespace test_support {

// Builds a quoted command line from the program's own path, starts the child and turns a bounded
// wait into the result.
ChildEnd RunThisProgram(const std::string& arguments, DWORD milliseconds)
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A return equal to the buffer size means the path was cut short.
    if (length == 0 || length == MAX_PATH) {
        std::abort();
    }
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" ";
    for (char c : arguments) {
        commandLine += static_cast<wchar_t>(c);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessW may write to the command line, so it gets a mutable buffer.
    if (!CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        std::fprintf(stderr, "RunThisProgram: no child process (%lu)\n", GetLastError());
        std::abort();
    }
    ChildEnd end{WaitForSingleObject(child.hProcess, milliseconds) == WAIT_OBJECT_0, 0xFFFFFFFF};
    if (end.Ended) {
        GetExitCodeProcess(child.hProcess, &end.ExitCode);
    } else {
        TerminateProcess(child.hProcess, 0xFFFFFFFF);
        // TerminateProcess returns before the child is gone, so this wait keeps it from outliving
        // the call.
        WaitForSingleObject(child.hProcess, INFINITE);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return end;
}

}  // namespace test_support
