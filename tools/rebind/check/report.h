// SPDX-License-Identifier: MIT
// What --check finds, as one value: the files given, the processes of the
// programs among them, the findings about the run as a whole, the tally
// and the status. It is filled by the work (CheckFiles) and written by two
// printers (report_print.h), which decide nothing.
#pragma once

#include "check/process_view.h"
#include "target/target.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rebind {

// The check of one file given.
struct FileReport {
    std::string Path;
    bool Readable = false;
    std::vector<std::string> Lines;  // CheckModel's, or why it cannot be read
};

// What a finding is about. A new kind: a value here, its name in
// FindingName, and the code that adds it to CheckReport::Findings.
enum class FindingKind {
    Backup,     // a FILE.orig found in a folder, left out of the check
    CaseClash,  // names that differ only in case, one file on Windows
    // Of a module, against the target (check/target_findings.h):
    Processor,            // instructions the target's processor lacks: fails
    Subsystem,            // a program the target does not start: fails
    SubsystemNotChecked,  // a DLL's subsystem version above the target's: a warning
    SystemsOwn,           // a copy beside a program of a DLL the loader takes from the system: a warning
    AuditFailed,          // a module that could not be audited: fails
};

// One mnemonic of a processor finding: its count, the first processor of
// --cpu's that has it (none: a later one), and its addresses (section, RVA).
struct LackedInstruction {
    std::string Mnemonic;
    std::optional<Processor> FirstWith;
    std::uint64_t Count = 0;
    std::vector<std::pair<std::string, std::uint32_t>> Addresses;
};

// "backup", "case-clash": the kind as the JSON document spells it.
const char* FindingName(FindingKind kind);

// A finding about the run as a whole, not one process. A warning leaves
// the status as it is; a failing one makes it at least StatusElsewhere.
struct Finding {
    Finding(FindingKind kind, bool failing, std::string text, std::string module = std::string(),
            std::size_t processes = 0)
        : Kind(kind), Failing(failing), Text(std::move(text)), Module(std::move(module)), Processes(processes)
    {
    }

    FindingKind Kind;
    bool Failing = false;
    std::string Text;  // the user's words, beginning with the file or folder it is about
    // Of a module: its path, and how many of the processes checked load it.
    std::string Module;
    std::size_t Processes = 0;
    std::vector<LackedInstruction> Instructions;  // Processor: what it lacks
};

// What the summary counts: each module, each missing import and each
// unreadable file once, however many processes load it.
struct Tally {
    std::size_t Files = 0;
    std::size_t Processes = 0;
    std::size_t FailingProcesses = 0;
    std::set<std::string> Modules, Elsewhere, Missing;
    std::set<const LoadedImage*> Unreadable;  // files given or modules found, that cannot be read
    std::size_t FailingFindings = 0;          // findings about the run that fail it
    // With a target (--target, --cpu, or a --system with a version): the
    // modules with instructions its processor lacks, the programs it does
    // not start, the copies beside of its own DLLs.
    bool TargetChecked = false;
    std::size_t ProcessorModules = 0, SubsystemPrograms = 0, OwnCopies = 0;
};

// One count of the summary, as both printers write it.
struct SummaryItem {
    const char* Json;  // its member in the JSON summary
    std::size_t Count;
    const char* One;  // its words after the count: one, then several
    const char* Many;
    bool Failing;  // after "failing:" in the text
    bool Always;   // in the text even when 0 (the JSON has every count)
};

// The summary's counts in their order. A new count is one line here (and
// its Tally field).
std::vector<SummaryItem> SummaryItems(const Tally& tally);

// The summary as one line: "3 files, 2 processes, ...; failing: ...".
std::string SummaryText(const Tally& tally);

struct CheckReport {
    std::unique_ptr<ImageStore> Store;  // what the processes point into
    std::vector<std::string> Errors;    // of the command: its arguments (a file given that cannot be read is in Files)
    std::vector<FileReport> Files;
    std::vector<ProcessView> Processes;
    std::vector<Finding> Findings;
    Tally Summary;
    TargetChoice Target;       // what the processes were checked against
    Status Result = StatusOk;  // the exit status
};

// Checks each file (its own lines), then builds the process of each program
// among them and of each DLL none of them loads, and fills the findings,
// the tally and the status. errors are the command's (a folder that holds
// no image), which make the status StatusError; backups the FILE.orig found
// in folders. Each module is then checked against target once, however many
// processes load it, and each missing import said once, in the first
// process that has it, with the number that load its importer. A file's
// "not imported" lines are kept only with target.Verbose.
[[nodiscard]] CheckReport CheckFiles(const std::vector<std::string>& files, const std::vector<std::string>& backups,
                                     const std::vector<std::string>& errors, const SearchOptions& search,
                                     const TargetOptions& target);

}  // namespace rebind
