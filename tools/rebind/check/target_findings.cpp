// SPDX-License-Identifier: MIT
#include "check/target_findings.h"

#include <map>

namespace rebind {

namespace {

std::string Loaded(std::size_t processes)
{
    return " (loaded by " + std::to_string(processes) + (processes == 1 ? " process" : " processes") + " checked)";
}

std::vector<LackedInstruction> Lacked(const ModuleAudit& audit, Processor cpu)
{
    std::vector<LackedInstruction> lacked;
    for (const InstructionFinding* finding : LackedBy(audit, cpu)) {
        LackedInstruction instruction{finding->Mnemonic, FirstWith(finding->Needs), finding->Count, {}};
        for (const InstructionAddress& address : finding->Addresses) {
            instruction.Addresses.emplace_back(audit.Sections[address.Section], address.Rva);
        }
        lacked.push_back(std::move(instruction));
    }
    return lacked;
}

struct Collector {
    const TargetOptions& Target;
    std::vector<Finding> Findings;

    void Add(FindingKind kind, bool failing, const std::string& path, std::size_t processes, const std::string& text)
    {
        Findings.emplace_back(kind, failing, path + ": " + text + Loaded(processes), path, processes);
    }

    // The findings of one module, loaded by processes of those checked.
    void Module(const ModuleNode& node, bool program, std::size_t processes)
    {
        const TargetChoice& choice = Target.Choice;
        const OptionalHeader32& header = node.Image->Model.Headers.Optional;
        if (choice.Os) {
            const SubsystemCheck subsystem = CheckSubsystemVersion(header.MajorSubsystemVersion,
                                                                   header.MinorSubsystemVersion, !program, *choice.Os);
            if (subsystem.Verdict == SubsystemVerdict::Refused) {
                Add(FindingKind::Subsystem, true, node.Path, processes, subsystem.Text);
            } else if (subsystem.Verdict == SubsystemVerdict::NotChecked) {
                Add(FindingKind::SubsystemNotChecked, false, node.Path, processes, subsystem.Text);
            }
        }
        if (!choice.Cpu) {
            return;
        }
        const Expected<ModuleAudit>& audit = *node.Image->Audit;
        if (!audit) {
            Add(FindingKind::AuditFailed, true, node.Path, processes,
                "cannot be audited for its processor: " + audit.TakeError().Text);
            return;
        }
        const std::string lacking = DescribeLacking(*audit, *choice.Cpu, Target.Verbose);
        if (lacking.empty()) {
            return;
        }
        // The target's own DLLs run on it: what they hold beyond its
        // processor is code that asks the processor first (a linear sweep
        // cannot tell), and nothing a user can mend. Said, not failed.
        if (node.Where == Place::System) {
            Add(FindingKind::Processor, false, node.Path, processes,
                "a DLL of the system's own folder, not counted against it: " + lacking);
        } else {
            Add(FindingKind::Processor, true, node.Path, processes, lacking);
        }
        Findings.back().Instructions = Lacked(*audit, *choice.Cpu);
    }
};

}  // namespace

std::vector<Finding> FindTargetProblems(const std::vector<ProcessView>& processes, const TargetOptions& target)
{
    // Each module once, by the image it was read from (one per file
    // however spelt), in the order first met, with the processes loading it
    // and whether it is a program (the root of one).
    struct Seen {
        const ModuleNode* Node;
        bool Program;
        std::size_t Processes;
    };
    std::vector<Seen> modules;
    std::map<const LoadedImage*, std::size_t> byImage;
    std::map<std::string, std::size_t> copies;  // path of a copy beside -> processes
    std::vector<const SystemsOwnCopy*> copyOrder;
    for (const ProcessView& view : processes) {
        for (std::size_t i = 0; i < view.Modules.size(); ++i) {
            const ModuleNode& node = view.Modules[i];
            if (node.Kind != NodeKind::Found) {
                continue;
            }
            auto [at, added] = byImage.emplace(node.Image, modules.size());
            if (added) {
                modules.push_back({&node, i == 0 && !view.RootIsDll, 0});
            }
            ++modules[at->second].Processes;
        }
        for (const SystemsOwnCopy& copy : view.SystemsOwnCopies) {
            if (copies[copy.Path]++ == 0) {
                copyOrder.push_back(&copy);
            }
        }
    }
    Collector collector{target, {}};
    for (const Seen& seen : modules) {
        collector.Module(*seen.Node, seen.Program, seen.Processes);
    }
    for (const SystemsOwnCopy* copy : copyOrder) {
        collector.Add(FindingKind::SystemsOwn, false, copy->Path, copies[copy->Path], copy->Text);
    }
    return collector.Findings;
}

std::string CheckedFor(const TargetOptions& target)
{
    const TargetChoice& choice = target.Choice;
    if (choice.Os && choice.Cpu) {
        return std::string(" for ") + FactsOf(*choice.Os).Name + " on " + ProcessorArticleName(*choice.Cpu);
    }
    if (choice.Cpu) {
        return std::string(" on ") + ProcessorArticleName(*choice.Cpu);
    }
    return std::string();
}

std::string NotChecked(const TargetOptions& target)
{
    const TargetChoice& choice = target.Choice;
    std::vector<std::string> parts;
    if (!target.SystemGiven) {
        parts.push_back("DLLs");
    }
    if (!choice.Os) {
        parts.push_back("version");
    }
    if (!choice.Cpu) {
        parts.push_back("processor");
    }
    if (parts.empty()) {
        return std::string();
    }
    std::string text = "the target's ";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    }
    const char* give = target.SystemGiven ? " (give --target)"
                       : choice.Os        ? " (give --system)"
                                          : " (give --system, or --target)";
    return text + give;
}

}  // namespace rebind
