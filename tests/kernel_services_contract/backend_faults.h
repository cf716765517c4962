/* SPDX-License-Identifier: MIT */
// What the kernel services' contract test needs of the backend under test
// beyond kernel_services.h: a fault on demand, where the backend can make
// one. One implementation per backend, linked beside it.
#ifndef TESMO_CONTRACT_BACKEND_FAULTS_H
#define TESMO_CONTRACT_BACKEND_FAULTS_H

namespace contract {

// Makes the calling thread's next TryInitializeLock fail as a kernel out of
// memory does; false, changing nothing, where this backend cannot.
bool FailNextLockCreation();

}  // namespace contract

#endif
