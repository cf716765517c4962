// SPDX-License-Identifier: MIT
// What the processes checked make of the target (target/): each module's
// instructions its processor lacks (audit/), a program's subsystem version
// it does not start, and the copies beside a program of DLLs its loader
// always takes from itself. Each finding once per module, with how many of
// the processes checked load it.
#pragma once

#include "audit/processor_audit.h"
#include "check/report.h"
#include "target/target.h"

#include <string>
#include <vector>

namespace rebind {

// The findings of processes against target, for CheckReport::Findings. Each
// module found (the roots, and each DLL found beside or in a system folder)
// once, however many processes load it: its audit (LoadedImage::Audit, made
// as it was read) held to the choice's Cpu when that is known (with every address when verbose), its subsystem
// version checked when its Os is. Each text begins with the module's path
// and ends with the processes that load it. A DLL of a --system folder is
// the target's own: what its audit finds is a warning, not a failure.
std::vector<Finding> FindTargetProblems(const std::vector<ProcessView>& processes, const TargetOptions& target);

// What the ok line of a process says was checked: " for Windows 2000 on a
// Pentium", " on a Pentium", or empty.
std::string CheckedFor(const TargetOptions& target);

// What it says was not: "the target's DLLs, version and processor (give
// --system, or --target and --cpu)", ..., or empty when all was.
std::string NotChecked(const TargetOptions& target);

}  // namespace rebind
