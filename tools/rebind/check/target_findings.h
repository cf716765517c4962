// SPDX-License-Identifier: MIT
// What the processes checked make of the target (target/): each module's
// instructions its processor lacks (audit/), a program's subsystem version
// it does not start, and the copies beside a program of DLLs its loader
// always takes from itself. Each finding once per module, with how many of
// the processes checked load it.
#pragma once

#include "audit/processor_audit.h"
#include "check/process_view.h"
#include "support/status.h"
#include "target/target.h"

#include <cstddef>
#include <string>
#include <vector>

namespace rebind {

enum class TargetFindingKind {
    Processor,            // instructions the target's processor lacks: fails
    Subsystem,            // a program the target does not start: fails
    SubsystemNotChecked,  // a DLL's subsystem version above the target's: a note
    SystemsOwnCopy,       // a copy beside of a DLL the loader takes from the system: a warning
    AuditFailed,          // the module could not be audited: fails
};

struct TargetFinding {
    TargetFindingKind Kind = TargetFindingKind::Processor;
    std::string Path;           // of the module
    std::size_t Processes = 0;  // of those checked, how many load it
    std::string Text;           // without the path
    // For Processor: the module's audit, owned by the cache it came from.
    const ModuleAudit* Audit = nullptr;
};

// Whether a finding of kind makes the check fail (exit status 1).
bool Fails(TargetFindingKind kind);

// "processor", "subsystem", ...: the kind as the JSON document spells it.
const char* TargetFindingName(TargetFindingKind kind);

struct TargetFindings {
    std::vector<TargetFinding> Findings;  // in the order the modules are first met
    std::size_t ModulesAudited = 0;       // with target.Cpu; 0 without
};

// The findings of processes against target. Each module found (the roots,
// and each DLL found beside or in a system folder) once, however many
// processes load it: audited through cache when target.Cpu is known (with
// every address when verbose), its subsystem version checked when
// target.Os is. processes point into the store they were built from.
TargetFindings FindTargetProblems(const std::vector<ProcessView>& processes, const TargetChoice& target,
                                  AuditCache* cache, bool verbose);

// StatusElsewhere when a finding fails, StatusOk otherwise.
Status TargetStatus(const TargetFindings& findings);

// What was checked, for the ok line: "Windows 2000 on a Pentium", "a
// Pentium (the system's version not checked)", or empty when neither.
std::string TargetChecked(const TargetChoice& target);

}  // namespace rebind
