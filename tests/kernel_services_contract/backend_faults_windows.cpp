// SPDX-License-Identifier: MIT
// The Windows backend under the contract test: its calls are kernel32's own,
// which fail only when the kernel does.
#include "backend_faults.h"

namespace contract {

bool FailNextLockCreation()
{
    return false;
}

}  // namespace contract
