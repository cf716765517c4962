// SPDX-License-Identifier: MIT
// The check command: each file's own lines, then each process, the summary,
// or all of it as one JSON document.
#include "commands.h"

#include "check.h"
#include "json.h"
#include "process_report.h"

#include <algorithm>
#include <iostream>
#include <set>

namespace rebind {

int Check(const std::vector<std::string>& files, const std::vector<std::string>& backups, const CheckOptions& options)
{
    int worst = rebind::StatusOk;
    rebind::ImageStore store;
    std::vector<const rebind::LoadedImage*> given;
    std::string filesJson;
    std::size_t unreadable = 0;
    for (const std::string& file : files) {
        std::vector<std::string> lines;
        rebind::LoadedImage* image = rebind::LoadImage(&store, file, true);
        rebind::Status status = rebind::StatusError;
        if (!image->Readable) {
            lines.push_back(image->Error);
            ++unreadable;
        } else {
            rebind::CheckModel(image->Model, &lines);
            rebind::DropBytes(image);
            given.push_back(image);
            status = rebind::StatusOk;
        }
        if (options.Json) {
            std::string texts;
            for (const std::string& line : lines) {
                texts += (texts.empty() ? "" : ", ") + rebind::JsonString(line);
            }
            filesJson += std::string(filesJson.empty() ? "" : ", ") + "{\"path\": " + rebind::JsonString(file) +
                         ", \"readable\": " + (image->Readable ? "true" : "false") + ", \"lines\": [" + texts + "]}";
        } else {
            Print(status == rebind::StatusError ? std::cerr : std::cout, file, lines);
        }
        worst = std::max<int>(worst, status);
    }
    // Each program given is a process; a DLL given that none of them loads
    // is one of its own (in the order given, so that a DLL another loads
    // joins its process).
    std::vector<rebind::ProcessView> processes;
    std::set<const rebind::LoadedImage*> inProcess;
    for (bool dlls : {false, true}) {
        for (const rebind::LoadedImage* image : given) {
            if (rebind::IsDllImage(image->Model) != dlls || inProcess.count(image) != 0) {
                continue;
            }
            processes.push_back(rebind::BuildProcess(&store, *image, options.Search));
            for (const rebind::ModuleNode& m : processes.back().Modules) {
                inProcess.insert(m.Image);
            }
        }
    }
    std::set<std::string> modules, elsewhere, missing;
    std::size_t failing = 0;
    std::string processesJson;
    for (const rebind::ProcessView& view : processes) {
        const rebind::Status status = rebind::ProcessStatus(view);
        worst = std::max<int>(worst, status);
        failing += status != rebind::StatusOk ? 1 : 0;
        for (const rebind::ModuleNode& m : view.Modules) {
            modules.insert(m.Path.empty() ? m.Key : m.Path);
        }
        for (const rebind::KeyedUse& use : view.Uses) {
            if (use.Elsewhere) {
                const rebind::ModuleNode& m = view.Modules[static_cast<std::size_t>(use.Module)];
                elsewhere.insert(m.Path.empty() ? m.Key : m.Path);
            }
        }
        for (const rebind::MissingImport& m : view.Missing) {
            if (!m.Delayed) {
                missing.insert(rebind::ModuleKey(m.Dll) + "!" + m.What);
            }
        }
        if (options.Json) {
            processesJson += (processesJson.empty() ? "" : ", ") + rebind::ProcessJson(view);
        } else {
            std::vector<std::string> lines;
            rebind::DescribeProcess(view, &lines);
            Print(std::cout, view.RootPath, lines);
        }
    }
    const std::string summary =
        std::to_string(files.size()) + (files.size() == 1 ? " file, " : " files, ") + std::to_string(processes.size()) +
        (processes.size() == 1 ? " process, " : " processes, ") + std::to_string(modules.size()) +
        (modules.size() == 1 ? " module" : " modules") + "; failing: " + std::to_string(failing) +
        (failing == 1 ? " process, " : " processes, ") + std::to_string(elsewhere.size()) +
        (elsewhere.size() == 1 ? " module" : " modules") + " taking one of the four elsewhere, " +
        std::to_string(missing.size()) + " missing DLLs or imports, " + std::to_string(unreadable) + " unreadable";
    std::string warnings;
    for (const std::string& backup : backups) {
        const std::string warning = backup +
                                    ": a backup of a rewrite, left out of the check; remove it before shipping";
        if (options.Json) {
            warnings += (warnings.empty() ? "" : ", ") + rebind::JsonString(warning);
        } else {
            std::cout << "warning: " << warning << '\n';
        }
    }
    if (options.Json) {
        std::cout << "{\"files\": [" << filesJson << "], \"warnings\": [" << warnings << "], \"processes\": ["
                  << processesJson << "], \"summary\": {\"files\": " << files.size()
                  << ", \"processes\": " << processes.size() << ", \"modules\": " << modules.size()
                  << ", \"failingProcesses\": " << failing << ", \"modulesTakingElsewhere\": " << elsewhere.size()
                  << ", \"missing\": " << missing.size() << ", \"unreadable\": " << unreadable
                  << ", \"text\": " << rebind::JsonString(summary) << "}, \"status\": " << worst << "}\n";
    } else if (files.size() > 1) {
        std::cout << "tesmo-rebind: " << summary << '\n';
    }
    return worst;
}

}  // namespace rebind
