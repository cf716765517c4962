// SPDX-License-Identifier: MIT
// The check command: the report of the files given (check/report.h),
// written as text or as one JSON document.
#include "cli/commands.h"

#include "check/report.h"
#include "check/report_print.h"

#include <sstream>

namespace rebind {

int Check(const Inputs& inputs, const CheckOptions& options, std::ostream& out, std::ostream& err)
{
    const TargetOptions target{options.Target, !options.Search.SystemFolders.empty(), options.Verbose};
    const CheckReport report = CheckFiles(inputs.Files, inputs.Backups, inputs.Errors, options.Search, target);
    (options.Json ? PrintJson : PrintText)(report, out, err);
    return report.Result;
}

int CheckRefused(const std::string& complaint, std::ostream& out)
{
    CheckReport report;
    report.Errors.push_back(complaint);
    report.Result = StatusError;
    std::ostringstream ignored;  // the complaint is said on stderr with the usage's hint
    PrintJson(report, out, ignored);
    return report.Result;
}

}  // namespace rebind
