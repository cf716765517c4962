// SPDX-License-Identifier: MIT
// Windows implementation of the benchmark's platform layer: kernel32 calls.
// tesmo.dll comes in through its import library; the baseline's event is the
// Windows backend's (bench_platform_shared.cpp).
#include "bench_platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace bench {

std::string DescribeBuild()
{
    std::string name = "windows build (tesmo.dll)";
    // Present only in Wine's ntdll; it is how a program learns it runs there.
    using WineGetVersion = const char*(__cdecl*)();
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto* getVersion = ntdll == nullptr ? nullptr
                                        : reinterpret_cast<WineGetVersion>(
                                              reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    if (getVersion != nullptr) {
        name += " under Wine ";
        name += getVersion();
    } else {
        name += " on Windows";
    }
    return name;
}

const char* BuildTag()
{
    return "windows";
}

}  // namespace bench
