// SPDX-License-Identifier: MIT
#include "check/report_print.h"

#include "check/json.h"
#include "check/process_report.h"

namespace rebind {

namespace {

// What goes to err in either form: the command's errors, and why each file
// that cannot be read cannot.
void PrintErrors(const CheckReport& report, std::ostream& err)
{
    // Only the command's errors are written here. Each printer writes the lines of the unreadable
    // files itself, as it goes through Files.
    for (const std::string& error : report.Errors) {
        err << error << '\n';
    }
}

// A processor finding's instructions: each mnemonic, its count, the first
// processor of --cpu's that has it (null: none of them), and its addresses.
std::string InstructionsJson(const Finding& finding)
{
    std::vector<std::string> instructions;
    for (const LackedInstruction& lacked : finding.Instructions) {
        std::vector<std::string> addresses;
        // The RVA goes out in decimal, since JSON has no hexadecimal numbers.
        for (const auto& [section, rva] : lacked.Addresses) {
            addresses.push_back("{\"section\": " + JsonString(section) + ", \"rva\": " + std::to_string(rva) + "}");
        }
        instructions.push_back(
            "{\"mnemonic\": " + JsonString(lacked.Mnemonic) + ", \"count\": " + std::to_string(lacked.Count) +
            ", \"needs\": " + (lacked.FirstWith ? JsonString(ProcessorOption(*lacked.FirstWith)) : "null") +
            ", \"addresses\": " + JsonArray(addresses) + "}");
    }
    return JsonArray(instructions);
}

// The target as the document gives it: the system, the processor and the
// version of kernel32.dll read, each null when not known.
std::string TargetJson(const TargetChoice& target)
{
    // Each value is either a quoted string or a bare null, so a reader can tell "not known" from a
    // text. The parentheses are needed because + binds tighter than the conditional.
    return std::string("{\"system\": ") + (target.Os ? JsonString(FactsOf(*target.Os).Option) : "null") +
           ", \"processor\": " + (target.Cpu ? JsonString(ProcessorOption(*target.Cpu)) : "null") +
           ", \"kernel32Version\": " + (target.Version ? JsonString(VersionText(*target.Version)) : "null") +
           ", \"note\": " + (target.Note.empty() ? "null" : JsonString(target.Note)) + "}";
}

std::string FindingText(const Finding& finding)
{
    return (finding.Failing ? "" : "warning: ") + finding.Text;
}

}  // namespace

void PrintText(const CheckReport& report, std::ostream& out, std::ostream& err)
{
    PrintErrors(report, err);
    for (const FileReport& file : report.Files) {
        // The lines of an unreadable file say why it could not be read, so they go to err and out
        // keeps the results alone.
        Print(file.Readable ? out : err, file.Path, file.Lines);
    }
    for (const ProcessView& view : report.Processes) {
        std::vector<std::string> lines;
        DescribeProcess(view, &lines);
        Print(out, view.RootPath, lines);
    }
    for (const Finding& finding : report.Findings) {
        out << FindingText(finding) << '\n';
    }
    // With one file the summary line is left out; the JSON form has its summary whatever the
    // number of files.
    if (report.Files.size() > 1) {
        out << "tesmo-rebind: " << SummaryText(report.Summary) << '\n';
    }
}

void PrintJson(const CheckReport& report, std::ostream& out, std::ostream& err)
{
    PrintErrors(report, err);
    // A copy, because the reasons for unreadable files are added to it below, each as "path:
    // line". The document's "errors" thus holds both sorts, while such a file also stays in
    // "files" with "readable" false.
    std::vector<std::string> errors = report.Errors;
    std::vector<std::string> files;
    for (const FileReport& file : report.Files) {
        if (!file.Readable) {
            Print(err, file.Path, file.Lines);
            for (const std::string& line : file.Lines) {
                errors.push_back(file.Path + ": " + line);
            }
        }
        files.push_back("{\"path\": " + JsonString(file.Path) + ", \"readable\": " + JsonBool(file.Readable) +
                        ", \"lines\": " + JsonStrings(file.Lines) + "}");
    }
    std::vector<std::string> processes;
    for (const ProcessView& view : report.Processes) {
        processes.push_back(ProcessJson(view));
    }
    // A finding that does not fail goes into both arrays: its text alone in "warnings", the full
    // record in "findings". A failing one is in "findings" only.
    std::vector<std::string> warnings, findings;
    for (const Finding& finding : report.Findings) {
        if (!finding.Failing) {
            warnings.push_back(finding.Text);
        }
        // A finding about no module has null for "module", and a finding without instructions an
        // empty array, so every record has the same members.
        findings.push_back("{\"kind\": " + JsonString(FindingName(finding.Kind)) +
                           ", \"failing\": " + JsonBool(finding.Failing) + ", \"text\": " + JsonString(finding.Text) +
                           ", \"module\": " + (finding.Module.empty() ? "null" : JsonString(finding.Module)) +
                           ", \"processes\": " + std::to_string(finding.Processes) +
                           ", \"instructions\": " + InstructionsJson(finding) + "}");
    }
    std::string summary = "{";
    for (const SummaryItem& item : SummaryItems(report.Summary)) {
        // Every item ends in a comma, which is valid because "text" always follows as the last
        // member. Counts of 0 that the text leaves out are written here too. The member name is
        // not escaped, so SummaryItem::Json must hold nothing that JSON would need escaped.
        summary += std::string("\"") + item.Json + "\": " + std::to_string(item.Count) + ", ";
    }
    summary += "\"text\": " + JsonString(SummaryText(report.Summary)) + "}";
    // The whole document goes out as one line, after all of its parts are built. The status is
    // written as its number, the same value as Result.
    out << "{\"errors\": " << JsonStrings(errors) << ", \"files\": " << JsonArray(files)
        << ", \"warnings\": " << JsonStrings(warnings) << ", \"findings\": " << JsonArray(findings)
        << ", \"processes\": " << JsonArray(processes) << ", \"target\": " << TargetJson(report.Target)
        << ", \"summary\": " << summary << ", \"status\": " << static_cast<int>(report.Result) << "}\n";
}

}  // namespace rebind
