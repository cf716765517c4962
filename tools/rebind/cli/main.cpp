// SPDX-License-Identifier: MIT
// tesmo-rebind: the command line. Its options and their checks, then the
// command they name (commands.h), on the files given, folders expanded
// (inputs.h).
#include "cli/commands.h"
#include "cli/inputs.h"
#include "support/status.h"
#include "system/file_system.h"
#include "tesmo.h"
#ifdef _WIN32
#include "cli/windows_entry.h"
#endif

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* UsageText =
    "Usage: tesmo-rebind --check [--system DIR]... [--target nt4|2000|xp] [--cpu CPU]\n"
    "                    [--verbose] [--json] [--recursive] FILE|DIR...\n"
    "  or:  tesmo-rebind [--strip-signature] [--subsystem-version X.Y] FILE -o OUT\n"
    "  or:  tesmo-rebind --in-place [--no-backup] [--strip-signature] [--subsystem-version X.Y]\n"
    "                    [--recursive] FILE|DIR...\n"
    "  or:  tesmo-rebind --restore [--recursive] FILE|DIR...\n"
    "Makes 32-bit PE images (programs and DLLs) import NtCreateKeyedEvent,\n"
    "NtOpenKeyedEvent, NtReleaseKeyedEvent and NtWaitForKeyedEvent from tesmo.dll\n"
    "instead of ntdll.dll. Every other import, the code and the data stay as they\n"
    "are. A folder stands for every 32-bit PE image in it (by content, in name\n"
    "order); its subfolders too with --recursive. A folder that holds none (its\n"
    "FILE.orig backups aside) is an error.\n"
    "\n"
    "  --check            change nothing. For each file, where each of the four\n"
    "                     it imports comes from; then for each program, the tree\n"
    "                     of the modules its process loads (its folder first,\n"
    "                     then each --system DIR), each with where it takes the\n"
    "                     four from, export forwarders followed; a DLL no program\n"
    "                     given loads stands alone\n"
    "  --system DIR       with --check: DIR holds the target system's own DLLs\n"
    "                     (its system32); repeatable, searched in order. Every\n"
    "                     import they do not supply is listed. Without it, a DLL\n"
    "                     not beside the program is taken as the system's and not\n"
    "                     followed; but tesmo.dll is never a stock system's: not\n"
    "                     beside the program, it is missing (with --system, each\n"
    "                     DIR is searched for it too, as the loader does)\n"
    "  --target SYSTEM    with --check: the system the folder is for, nt4 (Windows\n"
    "                     NT 4.0, version 4.0, on an i486 at the least), 2000 (5.0,\n"
    "                     a Pentium) or xp (5.1, a Pentium). Each module's\n"
    "                     instructions are audited for its processor, each\n"
    "                     program's subsystem version checked against its version,\n"
    "                     and its own DLLs (ntdll.dll, kernel32.dll, its KnownDLLs)\n"
    "                     never taken from beside a program. With --system, the\n"
    "                     version is read from the folder's kernel32.dll, and a\n"
    "                     --target that disagrees is an error\n"
    "  --cpu CPU          with --check: audit for this processor instead of the\n"
    "                     target's least: i486 (NT 4.0's least), pentium (adds\n"
    "                     CPUID, RDTSC, CMPXCHG8B: 2000's and XP's least),\n"
    "                     pentiummmx (adds MMX), pentiumpro (the Pentium's and\n"
    "                     CMOV, FCMOV, FCOMI, the multi-byte NOP, UD2; no MMX),\n"
    "                     pentium2 (both, and SYSENTER, FXSAVE), pentium3 (adds\n"
    "                     SSE). SSE2 and later are beyond all of them\n"
    "  --verbose          with --check: every address of each instruction found,\n"
    "                     not the first three, and each file's functions not\n"
    "                     imported\n"
    "  --json             with --check: the whole answer as one JSON document,\n"
    "                     on every run (a wrong command line's reason in it too)\n"
    "  --recursive        a folder's subfolders too\n"
    "  -o OUT             write the rebound image to OUT (a copy when there is\n"
    "                     nothing to do); FILE stays as it was. OUT must be\n"
    "                     another file: --in-place rewrites FILE itself\n"
    "  --in-place         rewrite each FILE, and each image of each DIR that takes\n"
    "                     one of the four from ntdll.dll, keeping its original as\n"
    "                     FILE.orig; refused while a FILE.orig is there already (a\n"
    "                     folder's FILE.orig backups are left alone)\n"
    "  --no-backup        with --in-place: keep no FILE.orig\n"
    "  --restore          put each FILE.orig back in FILE's place, only when FILE\n"
    "                     is exactly what rebinding FILE.orig gives (otherwise\n"
    "                     refused, both left as they are)\n"
    "  --strip-signature  remove an Authenticode signature (a rewrite voids it\n"
    "                     anyway)\n"
    "  --subsystem-version X.Y\n"
    "                     with -o or --in-place: set each program's subsystem\n"
    "                     version to X.Y (5.00 for Windows 2000, 4.00 for NT 4.0),\n"
    "                     and its operating-system version where that is higher:\n"
    "                     a system older than the version asked for does not\n"
    "                     start it. A rewrite of its own when nothing else is to\n"
    "                     do. A DLL's is left as it is: refused for a DLL that\n"
    "                     has nothing else to rewrite\n"
    "  --                 end of the options: each argument after it is a FILE\n"
    "  -h, --help, /?     print this help and exit\n"
    "  --version          print the release and exit\n"
    "\n"
    "Each FILE is handled on its own, in the order given: one that fails is left\n"
    "as it was, with no FILE.orig kept for it, and the others are handled all the\n"
    "same; after more than one, a summary line counts what became of them. The\n"
    "exit status is the worst of all FILEs.\n"
    "\n"
    "Exit status:\n"
    "  0  --check: every module of every process takes the four from tesmo.dll\n"
    "     only, or none of them, and nothing is missing. A rewrite or --restore:\n"
    "     each done, or with nothing to do\n"
    "  1  --check: a module takes one of the four from elsewhere, or a DLL or an\n"
    "     import is missing, or two DLLs whose names differ only in case hold\n"
    "     different bytes; or, against a target, a module has an instruction its\n"
    "     processor lacks, or a program asks for a newer subsystem\n"
    "  2  one is not a readable 32-bit PE image, or its rewrite or --restore was\n"
    "     refused or failed; or a folder given holds no 32-bit PE image; or the\n"
    "     command line is wrong\n";

// "5.00" as {5, 0}, "5.1" and "5.01" as {5, 1}; none when text is not two
// numbers with a dot between, each below 65536.
std::optional<rebind::HeaderVersion> ParseHeaderVersion(const std::string& text)
{
    const std::size_t dot = text.find('.');
    const auto number = [](const std::string& digits) -> std::optional<std::uint16_t> {
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const unsigned long value = std::stoul(digits);
        return value > 0xFFFF ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
    };
    if (dot == std::string::npos) {
        return std::nullopt;
    }
    const std::optional<std::uint16_t> major = number(text.substr(0, dot)), minor = number(text.substr(dot + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return rebind::HeaderVersion{*major, *minor};
}

// The reason alone, where the whole help would scroll it out of sight; and
// when json (--json was given), the document that holds it.
int SayUsage(const std::string& complaint, bool json)
{
    std::cerr << "tesmo-rebind: " << complaint << "\nTry 'tesmo-rebind --help' for more information.\n";
    return json ? rebind::CheckRefused(complaint, std::cout) : rebind::StatusError;
}

// What the command line asks for, as read.
struct CommandLine {
    bool Check = false, InPlace = false, NoBackup = false, Restore = false, Recursive = false;
    bool Json = false;  // --json, wherever it stands: its document is written even for a wrong command line
    rebind::CheckOptions CheckOptions;
    rebind::RebindOptions Options;
    std::string Output;
    std::vector<std::string> Files;
    std::optional<rebind::System> NamedSystem;
    std::optional<rebind::Processor> NamedCpu;
};

// Reads argv into *line. An exit status when the run ends there (--help,
// --version, or a wrong option, said), nothing when there is a command to
// run.
std::optional<int> ReadOptions(int argc, char** argv, CommandLine* line)
{
    bool optionsDone = false;
    // The options that take no value, each setting its flag.
    const struct {
        const char* Name;
        bool* Flag;
    } switches[] = {{"--check", &line->Check},
                    {"--in-place", &line->InPlace},
                    {"--no-backup", &line->NoBackup},
                    {"--restore", &line->Restore},
                    {"--recursive", &line->Recursive},
                    {"--json", &line->CheckOptions.Json},
                    {"--verbose", &line->CheckOptions.Verbose},
                    {"--strip-signature", &line->Options.StripSignature}};
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        line->Json = line->Json || std::string(argv[i]) == "--json";
    }
    const bool json = line->Json;
    auto Usage = [json](const std::string& complaint) { return SayUsage(complaint, json); };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto named = std::find_if(std::begin(switches), std::end(switches),
                                        [&arg](const auto& option) { return arg == option.Name; });
        if (!optionsDone && arg == "/?") {
            std::cout << UsageText;  // as Windows programs take it
            return rebind::StatusOk;
        } else if (optionsDone || arg.empty() || arg[0] != '-') {
            line->Files.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (named != std::end(switches)) {
            *named->Flag = true;
        } else if (arg == "-o") {
            if (i + 1 == argc) {
                return Usage("-o needs a file name");
            }
            line->Output = argv[++i];
        } else if (arg == "--system") {
            if (i + 1 == argc) {
                return Usage("--system needs a folder name");
            }
            line->CheckOptions.Search.SystemFolders.push_back(argv[++i]);
        } else if (arg == "--subsystem-version") {
            // A program's subsystem version, for a rewrite.
            if (i + 1 == argc) {
                return Usage("--subsystem-version needs a version, X.Y");
            }
            line->Options.SubsystemVersion = ParseHeaderVersion(argv[++i]);
            if (!line->Options.SubsystemVersion) {
                return Usage(std::string("--subsystem-version ") + argv[i] + ": not a version X.Y (5.00, 4.0)");
            }
        } else if (arg == "--target" || arg == "--cpu") {
            // The target of a check (target/).
            if (i + 1 == argc) {
                return Usage(arg + " needs a value");
            }
            const std::string value = argv[++i];
            if (arg == "--target" && !(line->NamedSystem = rebind::SystemNamed(value))) {
                return Usage("--target " + value + ": not nt4, 2000 or xp");
            }
            if (arg == "--cpu" && !(line->NamedCpu = rebind::ProcessorNamed(value))) {
                return Usage("--cpu " + value + ": not i486, pentium, pentiummmx, pentiumpro, pentium2 or pentium3");
            }
        } else if (arg == "--help" || arg == "-h") {
            std::cout << UsageText;
            return rebind::StatusOk;
        } else if (arg == "--version") {
            std::cout << "tesmo-rebind " << TESMO_VERSION_MAJOR << '.' << TESMO_VERSION_MINOR << '.'
                      << TESMO_VERSION_PATCH << '\n';
            return rebind::StatusOk;
        } else {
            return Usage("unknown option " + arg);
        }
    }
    return std::nullopt;
}

// --check, its options read: the target they and the system folders give,
// then the check.
int RunCheck(CommandLine& line)
{
    const rebind::RebindOptions& options = line.Options;
    if (line.InPlace || line.Restore || !line.Output.empty() || line.NoBackup || options.StripSignature ||
        options.SubsystemVersion) {
        return SayUsage("--check changes nothing and takes no other option", line.Json);
    }
    rebind::CheckOptions& checkOptions = line.CheckOptions;
    rebind::Expected<rebind::TargetChoice> target = rebind::ChooseTarget(line.NamedSystem, line.NamedCpu,
                                                                         checkOptions.Search.SystemFolders);
    if (!target) {
        std::cerr << "tesmo-rebind: " << target.TakeError().Text << '\n';
        return line.Json ? rebind::CheckRefused(target.TakeError().Text, std::cout) : rebind::StatusError;
    }
    checkOptions.Target = *target;
    checkOptions.Search.SystemsOwn = rebind::SystemsOwnDlls(target->Os ? *target->Os : rebind::System::Nt4);
    if (target->Os) {
        checkOptions.Search.SystemName = rebind::FactsOf(*target->Os).Name;
    }
    return rebind::Check(rebind::ExpandFolders(line.Files, line.Recursive), checkOptions, std::cout, std::cerr);
}

// The command the options name, once they are read: what goes together
// checked first.
int Run(CommandLine& line)
{
    auto Usage = [&line](const std::string& complaint) { return SayUsage(complaint, line.Json); };
    const rebind::CheckOptions& checkOptions = line.CheckOptions;
    const rebind::RebindOptions& options = line.Options;
    if (line.Files.empty()) {
        return Usage("no file given");
    }
    if (!line.Check && (checkOptions.Json || !checkOptions.Search.SystemFolders.empty())) {
        const bool both = checkOptions.Json && !checkOptions.Search.SystemFolders.empty();
        return Usage(both                ? "--system and --json go with --check"
                     : checkOptions.Json ? "--json goes with --check"
                                         : "--system goes with --check");
    }
    if (!line.Check && (line.NamedSystem || line.NamedCpu || checkOptions.Verbose)) {
        return Usage("--target, --cpu and --verbose go with --check");
    }
    for (const std::string& folder : checkOptions.Search.SystemFolders) {
        if (rebind::KindOf(folder) != rebind::FileKind::Folder) {
            return Usage("--system " + folder + ": not a folder");
        }
    }
    if (line.Check) {
        return RunCheck(line);
    }
    if (line.Restore &&
        (line.InPlace || !line.Output.empty() || line.NoBackup || options.StripSignature || options.SubsystemVersion)) {
        return Usage("--restore takes no other option");
    }
    if (line.InPlace || line.Restore) {
        if (!line.Output.empty()) {
            return Usage("--in-place and -o exclude each other");
        }
        const rebind::Inputs inputs = rebind::ExpandFolders(line.Files, line.Recursive);
        return line.Restore ? rebind::Restore(inputs, std::cout, std::cerr)
                            : rebind::RewriteInPlace(inputs, !line.NoBackup, options, std::cout, std::cerr);
    }
    if (line.Output.empty() || line.Files.size() != 1 || rebind::KindOf(line.Files[0]) == rebind::FileKind::Folder) {
        return Usage("a rewrite takes one FILE and -o OUT, or --in-place and FILE|DIR...");
    }
    if (line.NoBackup || line.Recursive) {
        return Usage("--no-backup and --recursive go with --in-place");
    }
    return rebind::RewriteTo(line.Files[0], line.Output, options, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The C runtime's argv is in the ANSI code page, which loses every
    // character beyond it: the wide command line instead, in UTF-8.
    rebind::UseWindowsOutput();
    std::vector<std::string> arguments = rebind::WindowsArguments();
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(&argument[0]);
    }
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
#endif
    CommandLine line;
    if (const std::optional<int> status = ReadOptions(argc, argv, &line)) {
        return *status;
    }
#ifdef _WIN32
    std::vector<std::string> unmatched;
    line.Files = rebind::ExpandWildcards(line.Files, &unmatched);
    if (!unmatched.empty()) {
        for (const std::string& pattern : unmatched) {
            std::cerr << "tesmo-rebind: " << pattern << ": no file matches it\n";
        }
        return rebind::StatusError;
    }
#endif
    return Run(line);
}
