// SPDX-License-Identifier: MIT
#include "check/report.h"

#include "check/target_findings.h"

#include <algorithm>
#include <map>

namespace rebind {

namespace {

// The processes of the images given: each program's, then each DLL's that
// none of them loads (in the order given, so that a DLL another loads joins
// its process).
std::vector<ProcessView> BuildProcesses(ImageStore* store, const std::vector<const LoadedImage*>& given,
                                        const SearchOptions& search)
{
    std::vector<ProcessView> processes;
    // Pointers are enough to tell images apart, because the store returns the same record for a
    // path each time. Modules with no image put a null in the set, which is harmless: nothing in
    // given is null.
    std::set<const LoadedImage*> inProcess;
    // Two passes, programs first, so the order of the command line does not matter. Given a.dll
    // and then app.exe, which loads it, the first pass skips a.dll, builds app.exe and puts a.dll
    // in inProcess; the second pass then skips it. In one pass a.dll would have got a process of
    // its own first.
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

// The name of a module in the report's counts.
std::string ModuleName(const ModuleNode& m)
{
    // A module that was not found, or not followed, has no path, so its key stands in for it and
    // it counts once over all processes.
    return m.Path.empty() ? m.Key : m.Path;
}

// Adds one process to the run's counts. The sets take a module or import met in several processes
// once; Processes and FailingProcesses grow by process.
void Count(Tally* tally, const ProcessView& view)
{
    ++tally->Processes;
    tally->FailingProcesses += ProcessStatus(view) != StatusOk ? 1u : 0u;
    for (const ModuleNode& m : view.Modules) {
        tally->Modules.insert(ModuleName(m));
        if (m.Kind == NodeKind::Unreadable) {
            // CheckFiles may have inserted this image already as a file given. Both insert the
            // store's record, so the file still counts once.
            tally->Unreadable.insert(m.Image);
        }
    }
    for (const KeyedUse& use : view.Uses) {
        if (use.By == Supplier::Elsewhere) {
            tally->Elsewhere.insert(ModuleName(view.Modules[static_cast<std::size_t>(use.Module)]));
        }
    }
    for (const MissingImport& m : view.Missing) {
        if (!m.Delayed) {
            // The importer is left out of the key: two modules that lack the same function of the
            // same DLL count as one. A whole DLL missing has an empty What, so its key ends at the
            // "!".
            tally->Missing.insert(ModuleKey(m.Dll) + "!" + m.What);
        }
    }
}

// The finding of names that differ only in case in a folder a process
// looked a DLL up in. The same bytes under each name only warn; different
// bytes fail, whichever the folder lists first: which of them ships is
// not known.
Finding ClashFinding(const CaseClash& clash)
{
    std::string names;
    for (std::size_t i = 0; i < clash.Names.size(); ++i) {
        // Two names give "A.dll and a.dll"; three are joined by a comma and then by " and ". The
        // last name is the one where i + 1 equals the size.
        names += (i == 0 ? "" : i + 1 == clash.Names.size() ? " and " : ", ") + clash.Names[i];
    }
    const std::string folder = clash.Folder.empty() ? "." : clash.Folder;
    if (clash.SameBytes) {
        return {FindingKind::CaseClash, false,
                folder + ": " + names + " differ only in case, one file on Windows (the same bytes); keep one"};
    }
    return {FindingKind::CaseClash, true,
            folder + ": " + names + " differ only in case, one file on Windows, and their bytes differ: " +
                "which one ships is not known (the check read " + clash.Names.front() + "); keep one"};
}

// Each missing import said once in the run: by the first process that has
// it, with how many of the processes load its importer.
void SayMissingOnce(std::vector<ProcessView>* processes)
{
    // Counted over all processes before anything is said: the first process to name an import
    // needs the number of later ones that load its importer too.
    std::map<std::string, std::size_t> loading;  // module -> processes
    for (const ProcessView& view : *processes) {
        for (const ModuleNode& m : view.Modules) {
            ++loading[ModuleName(m)];
        }
    }
    std::set<std::string> said;
    for (ProcessView& view : *processes) {
        view.MissingSaid.clear();
        for (const MissingImport& m : view.Missing) {
            const std::string importer = ModuleName(view.Modules[static_cast<std::size_t>(m.Module)]);
            // The "d" and "f" keep apart entries that read differently. An import that is only a
            // warning in one process, through a delay-load, and a failure in another is said in
            // both.
            const std::string key = importer + "|" + ModuleKey(m.Dll) + "|" + m.What + "|" + (m.Delayed ? "d" : "") +
                                    (m.Via == Edge::Forwarder ? "f" : "");
            // One number is pushed per Missing entry, so the two vectors share their indexes. The
            // importer is a module of this view, so its count is at least 1 and 0 can only mean
            // "said elsewhere". With an importer in three processes that all lack the same import,
            // the entries become 3, 0 and 0.
            view.MissingSaid.push_back(said.insert(key).second ? loading[importer] : 0);
        }
    }
}

// Each module against the target, once: the findings, the processes they
// fail, what each ok line says was checked, and the counts.
void CheckTarget(CheckReport* report, const TargetOptions& target)
{
    const std::vector<Finding> findings = FindTargetProblems(report->Processes, target);
    // Paths of the modules with a failing finding. They are compared below with ModuleNode::Path
    // as plain text, so a finding must spell its module's path exactly as the node does.
    std::set<std::string> failing;
    for (const Finding& finding : findings) {
        if (finding.Failing) {
            failing.insert(finding.Module);
        }
        report->Summary.ProcessorModules += finding.Kind == FindingKind::Processor && finding.Failing ? 1 : 0;
        report->Summary.SubsystemPrograms += finding.Kind == FindingKind::Subsystem ? 1 : 0;
        report->Summary.OwnCopies += finding.Kind == FindingKind::SystemsOwn ? 1 : 0;
        report->Findings.push_back(finding);
    }
    report->Summary.TargetChecked = target.Choice.Os || target.Choice.Cpu;
    for (ProcessView& view : report->Processes) {
        view.CheckedFor = CheckedFor(target);
        view.NotChecked = NotChecked(target);
        view.TargetFails = std::any_of(view.Modules.begin(), view.Modules.end(), [&](const ModuleNode& m) {
            return m.Kind == NodeKind::Found && failing.count(m.Path) != 0;
        });
    }
}

}  // namespace

const char* FindingName(FindingKind kind)
{
    // There is no default, so a compiler that warns of unhandled enumerators points out a kind
    // added without a name here.
    switch (kind) {
    case FindingKind::Backup: return "backup";
    case FindingKind::CaseClash: return "case-clash";
    case FindingKind::Processor: return "processor";
    case FindingKind::Subsystem: return "subsystem";
    case FindingKind::SubsystemNotChecked: return "subsystem-not-checked";
    case FindingKind::SystemsOwn: return "systems-own-dll";
    case FindingKind::AuditFailed: return "audit-failed";
    }
    return "";
}

std::vector<SummaryItem> SummaryItems(const Tally& t)
{
    // Items that do not fail must all stand before the failing ones, since SummaryText writes
    // "failing:" once, at the first failing item. The target's warning count is inserted at index
    // 3, just after the modules, so an item added or moved among the first three must shift that
    // index too.
    std::vector<SummaryItem> items = {
        {"files", t.Files, "file", "files", false, true},
        {"processes", t.Processes, "process", "processes", false, true},
        {"modules", t.Modules.size(), "module", "modules", false, true},
        {"failingProcesses", t.FailingProcesses, "process", "processes", true, true},
        {"modulesTakingElsewhere", t.Elsewhere.size(), "module taking one of the four elsewhere",
         "modules taking one of the four elsewhere", true, true},
        {"missing", t.Missing.size(), "missing DLLs or imports", "missing DLLs or imports", true, true},
        {"unreadable", t.Unreadable.size(), "unreadable", "unreadable", true, true},
        {"failingFindings", t.FailingFindings, "finding about the folders", "findings about the folders", true, false},
    };
    if (t.TargetChecked) {
        items.push_back({"processorModules", t.ProcessorModules, "module with instructions the processor lacks",
                         "modules with instructions the processor lacks", true, true});
        items.push_back({"subsystemPrograms", t.SubsystemPrograms, "program the system does not start",
                         "programs the system does not start", true, true});
        // A warning's count, among those before "failing:".
        items.insert(items.begin() + 3, {"systemsOwnCopies", t.OwnCopies, "copy beside of the system's own DLLs",
                                         "copies beside of the system's own DLLs", false, true});
    }
    return items;
}

std::string SummaryText(const Tally& tally)
{
    std::string text;
    bool failing = false;
    for (const SummaryItem& item : SummaryItems(tally)) {
        if (item.Count == 0 && !item.Always) {
            continue;
        }
        // Chosen before the flag is updated, so only the first failing item gets "; failing: ".
        // The result reads "3 files, 2 processes, 9 modules; failing: 0 processes, 1 module taking
        // ...".
        text += item.Failing && !failing ? "; failing: " : text.empty() ? "" : ", ";
        failing = failing || item.Failing;
        text += std::to_string(item.Count) + ' ' + (item.Count == 1 ? item.One : item.Many);
    }
    return text;
}

CheckReport CheckFiles(const std::vector<std::string>& files, const std::vector<std::string>& backups,
                       const std::vector<std::string>& errors, const SearchOptions& search, const TargetOptions& target)
{
    CheckReport report;
    // On the heap, so the store keeps its address when the report is moved, and the image pointers
    // in the processes and the tally stay valid.
    report.Store = std::make_unique<ImageStore>();
    // Must be set before the first LoadImage: the audit happens as a file is read, and a later
    // call only returns the record made then. The largest size_t keeps every address when verbose;
    // otherwise three per instruction are kept.
    if (target.Choice.Cpu) {
        // Each module decoded once, while its bytes are read.
        report.Store->AuditAddresses = target.Verbose ? static_cast<std::size_t>(-1) : 3;
    }
    report.Errors = errors;
    // The worst status so far, as an int so that std::max can compare it. It only rises from here.
    int worst = errors.empty() ? StatusOk : StatusError;
    std::vector<const LoadedImage*> given;
    for (const std::string& file : files) {
        FileReport checked{file, false, {}};
        LoadedImage* image = LoadImage(report.Store.get(), file, true);
        checked.Readable = image->Readable;
        if (image->Readable) {
            CheckModel(image->Model, &checked.Lines, target.Verbose ? NotImported::Said : NotImported::Left);
            // Only after CheckModel, whose look-up warnings read the bytes. Dropping them here
            // keeps a long list of files from holding all their contents at once.
            DropBytes(image);
            given.push_back(image);
        } else {
            checked.Lines.push_back(image->Error);
            report.Summary.Unreadable.insert(image);
            worst = StatusError;
        }
        report.Files.push_back(checked);
    }
    report.Summary.Files = files.size();
    // Waits until every file is loaded, because a program given last may load a DLL given first.
    report.Processes = BuildProcesses(report.Store.get(), given, search);
    report.Target = target.Choice;
    CheckTarget(&report, target);
    SayMissingOnce(&report.Processes);
    for (const ProcessView& view : report.Processes) {
        worst = std::max<int>(worst, ProcessStatus(view));
        Count(&report.Summary, view);
    }
    // ClashesMet fills up while the processes are built, so it is read only after BuildProcesses.
    for (const CaseClash* clash : report.Store->ClashesMet) {
        report.Findings.push_back(ClashFinding(*clash));
    }
    for (const std::string& backup : backups) {
        report.Findings.push_back(
            {FindingKind::Backup, false,
             backup + ": a backup of a rewrite, left out of the check; remove it before shipping"});
    }
    // Runs once the target's findings, the clashes and the backups are all in the list, so that
    // each can raise the status. A case clash has no module, so a failing one is counted in
    // FailingFindings.
    for (const Finding& finding : report.Findings) {
        worst = std::max<int>(worst, finding.Failing ? StatusElsewhere : StatusOk);
        // A module's findings are counted by their kind (CheckTarget).
        report.Summary.FailingFindings += finding.Failing && finding.Module.empty() ? 1u : 0u;
    }
    report.Result = static_cast<Status>(worst);
    return report;
}

}  // namespace rebind
