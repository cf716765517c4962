// SPDX-License-Identifier: MIT
// The check command: each file's own lines, then each process, then the
// summary; or all of it as one JSON document.
#include "cli/commands.h"

#include "check/check.h"
#include "check/json.h"
#include "check/process_report.h"
#include "check/target_findings.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

namespace rebind {

namespace {

// "1 file", "3 files".
std::string Counted(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

// The processes of the images given: each program's, then each DLL's that
// none of them loads (in the order given, so that a DLL another loads joins
// its process).
std::vector<ProcessView> BuildProcesses(ImageStore* store, const std::vector<const LoadedImage*>& given,
                                        const SearchOptions& search)
{
    std::vector<ProcessView> processes;
    std::set<const LoadedImage*> inProcess;
    for (bool dlls : {false, true}) {
        for (const LoadedImage* image : given) {
            if (IsDllImage(image->Model) != dlls || inProcess.count(image) != 0) {
                continue;
            }
            processes.push_back(BuildProcess(store, *image, search));
            for (const ModuleNode& m : processes.back().Modules) {
                inProcess.insert(m.Image);
            }
        }
    }
    return processes;
}

// What the summary counts: each module, and each missing import, once
// however many processes load it.
struct Tally {
    std::size_t Unreadable = 0;  // of the files given
    std::size_t Failing = 0;     // processes
    std::set<std::string> Modules, Elsewhere, Missing;

    void Add(const ProcessView& view)
    {
        auto name = [](const ModuleNode& m) { return m.Path.empty() ? m.Key : m.Path; };
        Failing += ProcessStatus(view) != StatusOk ? 1u : 0u;
        for (const ModuleNode& m : view.Modules) {
            Modules.insert(name(m));
        }
        for (const KeyedUse& use : view.Uses) {
            if (use.Elsewhere) {
                Elsewhere.insert(name(view.Modules[static_cast<std::size_t>(use.Module)]));
            }
        }
        for (const MissingImport& m : view.Missing) {
            if (!m.Delayed) {
                Missing.insert(ModuleKey(m.Dll) + "!" + m.What);
            }
        }
    }

    std::string Text(std::size_t files, std::size_t processes) const
    {
        return Counted(files, "file", "files") + ", " + Counted(processes, "process", "processes") + ", " +
               Counted(Modules.size(), "module", "modules") + "; failing: " + Counted(Failing, "process", "processes") +
               ", " + Counted(Elsewhere.size(), "module", "modules") + " taking one of the four elsewhere, " +
               std::to_string(Missing.size()) + " missing DLLs or imports, " + std::to_string(Unreadable) +
               " unreadable";
    }
};

// A processor finding's instructions: each mnemonic, its count, the first
// processor that has it (null: none of the six), and its addresses.
std::string InstructionsJson(const TargetFinding& finding, const TargetChoice& target)
{
    std::vector<std::string> instructions;
    if (finding.Audit == nullptr || !target.Cpu) {
        return "[]";
    }
    for (const InstructionFinding* lacked : LackedBy(*finding.Audit, *target.Cpu)) {
        std::vector<std::string> addresses;
        for (const InstructionAddress& address : lacked->Addresses) {
            addresses.push_back("{\"section\": " + JsonString(finding.Audit->Sections[address.Section]) +
                                ", \"rva\": " + std::to_string(address.Rva) + "}");
        }
        const std::optional<Processor> first = FirstWith(lacked->Needs);
        instructions.push_back("{\"mnemonic\": " + JsonString(lacked->Mnemonic) +
                               ", \"count\": " + std::to_string(lacked->Count) +
                               ", \"needs\": " + (first ? JsonString(ProcessorOption(*first)) : "null") +
                               ", \"addresses\": " + JsonArray(addresses) + "}");
    }
    return JsonArray(instructions);
}

// The target as the JSON document gives it.
std::string TargetJson(const TargetChoice& target)
{
    return std::string("{\"system\": ") + (target.Os ? JsonString(FactsOf(*target.Os).Option) : "null") +
           ", \"processor\": " + (target.Cpu ? JsonString(ProcessorOption(*target.Cpu)) : "null") +
           ", \"kernel32Version\": " + (target.Version ? JsonString(VersionText(*target.Version)) : "null") +
           ", \"note\": " + (target.Note.empty() ? "null" : JsonString(target.Note)) + "}";
}

}  // namespace

int Check(const Inputs& inputs, const CheckOptions& options)
{
    const std::vector<std::string>& files = inputs.Files;
    int worst = SayErrors(inputs) ? StatusError : StatusOk;
    ImageStore store;
    std::vector<const LoadedImage*> given;
    Tally tally;
    std::vector<std::string> filesJson;
    for (const std::string& file : files) {
        std::vector<std::string> lines;
        LoadedImage* image = LoadImage(&store, file, true);
        if (image->Readable) {
            CheckModel(image->Model, &lines);
            DropBytes(image);
            given.push_back(image);
        } else {
            lines.push_back(image->Error);
            ++tally.Unreadable;
            worst = StatusError;
        }
        if (options.Json) {
            filesJson.push_back("{\"path\": " + JsonString(file) + ", \"readable\": " + JsonBool(image->Readable) +
                                ", \"lines\": " + JsonStrings(lines) + "}");
        } else {
            Print(image->Readable ? std::cout : std::cerr, file, lines);
        }
    }
    const std::vector<ProcessView> processes = BuildProcesses(&store, given, options.Search);
    std::vector<std::string> processesJson;
    for (const ProcessView& view : processes) {
        worst = std::max<int>(worst, ProcessStatus(view));
        tally.Add(view);
        if (options.Json) {
            processesJson.push_back(ProcessJson(view));
        } else {
            std::vector<std::string> lines;
            DescribeProcess(view, &lines);
            Print(std::cout, view.RootPath, lines);
        }
    }
    // What the target makes of the modules: each once, however many
    // processes load it.
    AuditCache audits(options.Verbose ? static_cast<std::size_t>(-1) : 3);
    const TargetFindings targetFindings = FindTargetProblems(processes, options.Target, &audits, options.Verbose);
    worst = std::max<int>(worst, TargetStatus(targetFindings));
    std::vector<std::string> targetJson;
    std::map<std::string, std::size_t> byKind;
    for (const TargetFinding& finding : targetFindings.Findings) {
        ++byKind[TargetFindingName(finding.Kind)];
        const std::string loaded = "loaded by " + Counted(finding.Processes, "process", "processes") + " checked";
        if (options.Json) {
            targetJson.push_back(
                "{\"kind\": " + JsonString(TargetFindingName(finding.Kind)) +
                ", \"path\": " + JsonString(finding.Path) + ", \"processes\": " + std::to_string(finding.Processes) +
                ", \"fails\": " + JsonBool(Fails(finding.Kind)) + ", \"text\": " + JsonString(finding.Text) +
                ", \"instructions\": " + InstructionsJson(finding, options.Target) + "}");
        } else {
            const char* level = Fails(finding.Kind) ? "" : "warning: ";
            std::cout << level << finding.Path << ": " << finding.Text << " (" << loaded << ")\n";
        }
    }
    std::string summary = tally.Text(files.size(), processes.size());
    if (options.Target.Cpu || options.Target.Os) {
        summary += "; for " + TargetChecked(options.Target) + ": " + Counted(byKind["processor"], "module", "modules") +
                   " with instructions its processor lacks, " + Counted(byKind["subsystem"], "program", "programs") +
                   " it does not start, " + Counted(byKind["system's own"], "copy", "copies") +
                   " of its own DLLs beside";
    }
    std::vector<std::string> warnings;
    for (const std::string& backup : inputs.Backups) {
        warnings.push_back(backup + ": a backup of a rewrite, left out of the check; remove it before shipping");
        if (!options.Json) {
            std::cout << "warning: " << warnings.back() << '\n';
        }
    }
    if (options.Json) {
        std::cout << "{\"errors\": " << JsonStrings(inputs.Errors) << ", \"files\": " << JsonArray(filesJson)
                  << ", \"warnings\": " << JsonStrings(warnings) << ", \"processes\": " << JsonArray(processesJson)
                  << ", \"summary\": {\"files\": " << files.size() << ", \"processes\": " << processes.size()
                  << ", \"modules\": " << tally.Modules.size() << ", \"failingProcesses\": " << tally.Failing
                  << ", \"modulesTakingElsewhere\": " << tally.Elsewhere.size()
                  << ", \"missing\": " << tally.Missing.size() << ", \"unreadable\": " << tally.Unreadable
                  << ", \"text\": " << JsonString(summary) << "}, \"target\": " << TargetJson(options.Target)
                  << ", \"targetFindings\": " << JsonArray(targetJson) << ", \"status\": " << worst << "}\n";
    } else if (files.size() > 1) {
        std::cout << "tesmo-rebind: " << summary << '\n';
    }
    return worst;
}

}  // namespace rebind
