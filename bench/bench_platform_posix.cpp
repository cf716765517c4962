// SPDX-License-Identifier: MIT
// Host implementation of the benchmark's platform layer: the module's logic
// is linked in over the POSIX backend, whose own event is the baseline
// (bench_platform_shared.cpp), the very primitive the module's wake-ups go
// through. Against a bare pthread primitive the ratio would charge the
// backend's cost to the module.
#include "bench_platform.h"

#include <sys/utsname.h>

#include <string>

#include "kernel_control.h"

namespace bench {

namespace {

// Loaded for the life of the program, as a Windows client imports the DLL.
struct LoadedModule {
    LoadedModule() { kernel_control::LoadModuleForProgram(); }
    ~LoadedModule() { kernel_control::UnloadModule(); }
} Loaded;

}  // namespace

std::string DescribeBuild()
{
    std::string name = "host (POSIX backend)";
    utsname system;
    if (uname(&system) == 0) {
        name += ", native on ";
        name += system.sysname;
        name += " ";
        name += system.release;
        name += " ";
        name += system.machine;
    }
    return name;
}

const char* BuildTag()
{
    return "host";
}

}  // namespace bench
