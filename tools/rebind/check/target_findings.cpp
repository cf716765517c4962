// SPDX-License-Identifier: MIT
#include "check/target_findings.h"

#include <map>

namespace rebind {

namespace {

std::string ModulePath(const ModuleNode& node)
{
    return node.Path.empty() ? node.Key : node.Path;
}

// Whether header asks for a newer subsystem than os's own.
bool AboveTarget(const OptionalHeader32& header, System os)
{
    const SystemFacts& facts = FactsOf(os);
    return header.MajorSubsystemVersion > facts.Major ||
           (header.MajorSubsystemVersion == facts.Major && header.MinorSubsystemVersion > facts.Minor);
}

struct Collector {
    const TargetChoice& Target;
    AuditCache* Cache;
    bool Verbose;
    TargetFindings Result;

    void Add(TargetFindingKind kind, const std::string& path, std::size_t processes, std::string text)
    {
        Result.Findings.push_back({kind, path, processes, std::move(text)});
    }

    // The findings of one module, loaded by processes of those checked.
    void Module(const ModuleNode& node, bool program, std::size_t processes)
    {
        const std::string path = ModulePath(node);
        const OptionalHeader32& header = node.Image->Model.Headers.Optional;
        if (Target.Os) {
            const SubsystemCheck subsystem = CheckSubsystemVersion(header.MajorSubsystemVersion,
                                                                   header.MinorSubsystemVersion, !program, *Target.Os);
            if (subsystem.Verdict == SubsystemVerdict::Refused) {
                Add(TargetFindingKind::Subsystem, path, processes, subsystem.Text);
            } else if (subsystem.Verdict == SubsystemVerdict::NotChecked && AboveTarget(header, *Target.Os)) {
                Add(TargetFindingKind::SubsystemNotChecked, path, processes, subsystem.Text);
            }
        }
        if (Target.Cpu) {
            ++Result.ModulesAudited;
            const Expected<ModuleAudit>& audit = Cache->Of(node.Path);
            if (!audit) {
                Add(TargetFindingKind::AuditFailed, path, processes,
                    "cannot be audited for its processor: " + audit.TakeError().Text);
            } else {
                const std::string lacking = DescribeLacking(*audit, *Target.Cpu, Verbose);
                if (!lacking.empty()) {
                    Add(TargetFindingKind::Processor, path, processes, lacking);
                    Result.Findings.back().Audit = &*audit;
                }
            }
        }
    }
};

}  // namespace

bool Fails(TargetFindingKind kind)
{
    return kind == TargetFindingKind::Processor || kind == TargetFindingKind::Subsystem ||
           kind == TargetFindingKind::AuditFailed;
}

const char* TargetFindingName(TargetFindingKind kind)
{
    switch (kind) {
    case TargetFindingKind::Processor: return "processor";
    case TargetFindingKind::Subsystem: return "subsystem";
    case TargetFindingKind::SubsystemNotChecked: return "subsystem not checked";
    case TargetFindingKind::SystemsOwnCopy: return "system's own";
    case TargetFindingKind::AuditFailed: return "audit failed";
    }
    return "";
}

TargetFindings FindTargetProblems(const std::vector<ProcessView>& processes, const TargetChoice& target,
                                  AuditCache* cache, bool verbose)
{
    // Each module once, in the order first met, with the processes loading
    // it and whether it is a program (the root of one).
    struct Seen {
        const ModuleNode* Node;
        bool Program;
        std::size_t Processes;
    };
    std::vector<Seen> modules;
    std::map<std::string, std::size_t> byPath;
    std::map<std::string, std::size_t> copies;                   // path of a copy beside -> processes
    std::vector<std::pair<std::string, std::string>> copyOrder;  // path, its text
    for (const ProcessView& view : processes) {
        for (std::size_t i = 0; i < view.Modules.size(); ++i) {
            const ModuleNode& node = view.Modules[i];
            if (node.Image == nullptr) {
                continue;
            }
            auto [at, added] = byPath.emplace(node.Path, modules.size());
            if (added) {
                modules.push_back({&node, i == 0 && !view.RootIsDll, 0});
            }
            ++modules[at->second].Processes;
        }
        for (const SystemsOwnCopy& copy : view.SystemsOwnCopies) {
            if (copies[copy.Path]++ == 0) {
                copyOrder.push_back({copy.Path, copy.Text});
            }
        }
    }
    Collector collector{target, cache, verbose, {}};
    for (const Seen& seen : modules) {
        collector.Module(*seen.Node, seen.Program, seen.Processes);
    }
    for (const auto& [path, text] : copyOrder) {
        collector.Add(TargetFindingKind::SystemsOwnCopy, path, copies[path], text);
    }
    return collector.Result;
}

Status TargetStatus(const TargetFindings& findings)
{
    for (const TargetFinding& finding : findings.Findings) {
        if (Fails(finding.Kind)) {
            return StatusElsewhere;
        }
    }
    return StatusOk;
}

std::string TargetChecked(const TargetChoice& target)
{
    if (target.Os && target.Cpu) {
        return std::string(FactsOf(*target.Os).Name) + " on " + ProcessorArticleName(*target.Cpu);
    }
    if (target.Cpu) {
        return std::string(ProcessorArticleName(*target.Cpu)) + " (the system's version not checked)";
    }
    return std::string();
}

}  // namespace rebind
