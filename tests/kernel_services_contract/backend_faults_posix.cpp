// SPDX-License-Identifier: MIT
// The POSIX backend under the contract test: its own controls make the fault.
#include <cstdio>
#include <cstdlib>

#include "backend_faults.h"
#include "kernel_control.h"
#include "kernel_services.h"

namespace contract {

bool FailNextLockCreation()
{
    kernel_control::FailLockCreations(1);
    return true;
}

}  // namespace contract

// The backend hands the loader's notifications to the module; the contract
// test loads none, so nothing may arrive.
int DllMain(void*, uint32_t reason, void*)
{
    std::fprintf(stderr, "the backend delivered notification %u with no module loaded\n", reason);
    std::abort();
}
