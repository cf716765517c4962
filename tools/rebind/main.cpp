// SPDX-License-Identifier: MIT
// tesmo-rebind: the command line. Reads each file whole, hands its bytes to
// the check or the rewrite, and writes results through a temporary file in
// the same folder renamed into place, so that a failure leaves what was there.
#include "process.h"
#include "rebind.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: tesmo-rebind --check [--system DIR]... [--json] [--recursive] FILE|DIR...\n"
    "       tesmo-rebind [--strip-signature] FILE -o OUT\n"
    "       tesmo-rebind --in-place [--no-backup] [--strip-signature] [--recursive] FILE|DIR...\n"
    "\n"
    "Makes 32-bit PE images (programs and DLLs) import NtCreateKeyedEvent,\n"
    "NtOpenKeyedEvent, NtReleaseKeyedEvent and NtWaitForKeyedEvent from tesmo.dll\n"
    "instead of ntdll.dll. Every other import, the code and the data stay as they are.\n"
    "A folder stands for every 32-bit PE image in it (by content, in name order);\n"
    "its subfolders too with --recursive.\n"
    "\n"
    "  --check            change nothing. For each file, where each of the four comes\n"
    "                     from; then for each program, the tree of the modules its\n"
    "                     process loads (its folder first, then each --system DIR),\n"
    "                     each with where it takes the four from, export forwarders\n"
    "                     followed; a DLL no program given loads stands alone.\n"
    "                     Exit 0 when every module takes them from tesmo.dll only (or\n"
    "                     not at all), 1 when one takes one from elsewhere or, with\n"
    "                     --system, a DLL or an import is missing, 2 when a file is\n"
    "                     not a readable 32-bit PE image\n"
    "  --system DIR       with --check: DIR holds the target system's own DLLs (its\n"
    "                     system32); repeatable, searched in order. Every import\n"
    "                     they do not supply is listed. Without it, a DLL not beside\n"
    "                     the program is taken as the system's and not followed\n"
    "  --json             with --check: the whole answer as one JSON document\n"
    "  --recursive        a folder's subfolders too\n"
    "  -o OUT             write the rebound image to OUT (a copy when there is nothing\n"
    "                     to do); FILE stays as it was\n"
    "  --in-place         rewrite each FILE, and each image of each DIR that takes one\n"
    "                     of the four from ntdll.dll, keeping its original as FILE.orig\n"
    "                     (a folder's FILE.orig backups are left alone)\n"
    "  --no-backup        with --in-place: keep no FILE.orig\n"
    "  --strip-signature  remove an Authenticode signature (a rewrite voids it anyway)\n"
    "\n"
    "A rewrite exits 0 when done or when there is nothing to do, 2 on an error,\n"
    "with nothing written.\n";

bool ReadFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error)
{
    std::error_code code;
    if (!fs::is_regular_file(path, code)) {
        *error = code ? code.message() : "not a regular file";
        return false;
    }
    const std::uintmax_t size = fs::file_size(path, code);
    if (code) {
        *error = code.message();
        return false;
    }
    if (size > 0xFFFFFFFFu) {
        *error = "larger than any PE image can be";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes->resize(static_cast<std::size_t>(size));
    if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size))) {
        *error = "cannot be read";
        return false;
    }
    return true;
}

// Writes bytes to path through path.tesmo-rebind-tmp, renamed over path
// once written whole; takes permissions from like. Nothing is left behind on
// failure.
bool WriteFileSafely(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& like,
                     std::string* error)
{
    const std::string temporary = path + ".tesmo-rebind-tmp";
    {
        // A leftover of a killed run goes first: never written through a link.
        std::error_code leftover;
        fs::remove(temporary, leftover);
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            *error = "cannot create " + temporary;
            return false;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            *error = "cannot write " + temporary + " (is the disk full?)";
            return false;
        }
    }
    std::error_code code;
    const fs::perms perms = fs::status(like, code).permissions();
    if (!code) {
        fs::permissions(temporary, perms, code);  // best effort: Windows has little of it
    }
    fs::rename(temporary, path, code);
    if (code) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        *error = "cannot rename " + temporary + " to " + path + ": " + code.message();
        return false;
    }
    return true;
}

void Print(std::ostream& stream, const std::string& file, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        stream << file << ": " << line << '\n';
    }
}

// Whether the file at path starts as a 32-bit PE image does: "MZ", then
// "PE\0\0" and the i386 machine where its DOS header points. Reads only that.
bool LooksLikeImage(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    rebind::DosHeader dos = {};
    if (!in.read(reinterpret_cast<char*>(&dos), sizeof dos) || dos.Magic != ('M' | 'Z' << 8)) {
        return false;
    }
    char signature[4] = {};
    std::uint16_t machine = 0;
    return in.seekg(dos.NewHeaderOffset) && in.read(signature, sizeof signature) &&
           std::equal(signature, signature + 4, "PE\0\0") &&
           in.read(reinterpret_cast<char*>(&machine), sizeof machine) && machine == rebind::kMachineI386;
}

// The images of a folder, in name order; its subfolders' in place when
// recursive. A backup (FILE.orig) is left out, and named in *backups: it is
// neither rewritten nor one of the files that ship.
void AddFolder(const fs::path& folder, bool recursive, std::vector<std::string>* files,
               std::vector<std::string>* backups)
{
    std::vector<fs::path> entries;
    std::error_code code;
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& x, const fs::path& y) { return x.filename().string() < y.filename().string(); });
    for (const fs::path& entry : entries) {
        std::error_code ignored;
        if (fs::is_directory(entry, ignored)) {
            if (recursive) {
                AddFolder(entry, recursive, files, backups);
            }
        } else if (fs::is_regular_file(entry, ignored) && LooksLikeImage(entry)) {
            (entry.extension() == ".orig" ? backups : files)->push_back(entry.string());
        }
    }
}

// Whether name matches pattern, * and ? as cmd's programs take them, in
// either case.
[[maybe_unused]] bool Matches(const std::string& name, const std::string& pattern)
{
    std::size_t n = 0, p = 0, star = std::string::npos, resume = 0;
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], name[n]))) {
            ++n;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// cmd hands a program its arguments as typed: "*.exe" is expanded here, in
// the last part of a path, in name order. An argument that matches nothing
// stays as it is, to be told it names no file.
[[maybe_unused]] std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments)
{
    std::vector<std::string> expanded;
    for (const std::string& argument : arguments) {
        const fs::path path(argument);
        const std::string pattern = path.filename().string();
        if (pattern.find_first_of("*?") == std::string::npos) {
            expanded.push_back(argument);
            continue;
        }
        std::vector<std::string> names;
        std::error_code code;
        const fs::path folder = path.parent_path();
        for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, code), end; !code && it != end;
             it.increment(code)) {
            const std::string name = it->path().filename().string();
            if (Matches(name, pattern)) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        if (names.empty()) {
            expanded.push_back(argument);
        }
        for (const std::string& name : names) {
            expanded.push_back(folder.empty() ? name : (folder / name).string());
        }
    }
    return expanded;
}

// Files as given, each folder replaced by its images.
std::vector<std::string> ExpandFolders(const std::vector<std::string>& arguments, bool recursive,
                                       std::vector<std::string>* backups)
{
    std::vector<std::string> files;
    for (const std::string& argument : arguments) {
        std::error_code code;
        if (fs::is_directory(argument, code)) {
            AddFolder(argument, recursive, &files, backups);
        } else {
            files.push_back(argument);
        }
    }
    return files;
}

struct CheckOptions {
    rebind::SearchOptions Search;
    bool Json = false;
};

int Check(const std::vector<std::string>& files, const std::vector<std::string>& backups, const CheckOptions& options)
{
    int worst = rebind::kStatusOk;
    rebind::ImageStore store;
    std::vector<const rebind::LoadedImage*> given;
    std::string filesJson;
    std::size_t unreadable = 0;
    for (const std::string& file : files) {
        std::vector<std::string> lines;
        rebind::LoadedImage* image = rebind::LoadImage(&store, file, true);
        rebind::Status status = rebind::kStatusError;
        if (!image->Readable) {
            lines.push_back(image->Error);
            ++unreadable;
        } else {
            rebind::CheckModel(image->Model, &lines);
            rebind::DropBytes(image);
            given.push_back(image);
            status = rebind::kStatusOk;
        }
        if (options.Json) {
            std::string texts;
            for (const std::string& line : lines) {
                texts += (texts.empty() ? "" : ", ") + rebind::JsonString(line);
            }
            filesJson += std::string(filesJson.empty() ? "" : ", ") + "{\"path\": " + rebind::JsonString(file) +
                         ", \"readable\": " + (image->Readable ? "true" : "false") + ", \"lines\": [" + texts + "]}";
        } else {
            Print(status == rebind::kStatusError ? std::cerr : std::cout, file, lines);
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
        failing += status != rebind::kStatusOk ? 1 : 0;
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

// Rebinds file into output (which may be file itself); backup, when not
// empty, receives the original first, and must not exist yet.
int Rewrite(const std::string& file, const std::string& output, const std::string& backup, bool copyWhenNothing,
            const rebind::RebindOptions& options)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    std::error_code code;
    // Renamed over, a link would become a file and what it names stay as
    // it was.
    if (output == file && fs::is_symlink(fs::symlink_status(file, code))) {
        std::cerr << file << ": refused: a symbolic link (to " << fs::read_symlink(file, code).string()
                  << "), which rewriting in place would replace with a file: name the file it links to\n";
        return rebind::kStatusError;
    }
    if (!ReadFile(file, &bytes, &error)) {
        std::cerr << file << ": " << error << '\n';
        return rebind::kStatusError;
    }
    std::vector<std::uint8_t> rebound;
    std::vector<std::string> messages;
    const rebind::RebindOutcome outcome = rebind::RebindImage(rebind::ByteView{bytes.data(), bytes.size()}, options,
                                                              &rebound, &messages);
    if (outcome == rebind::RebindOutcome::kRefused) {
        Print(std::cerr, file, messages);
        return rebind::kStatusError;
    }
    if (outcome == rebind::RebindOutcome::kNothingToDo) {
        if (copyWhenNothing && !WriteFileSafely(output, bytes, file, &error)) {
            std::cerr << file << ": " << error << '\n';
            return rebind::kStatusError;
        }
        Print(std::cout, file, messages);
        return rebind::kStatusOk;
    }
    if (!backup.empty()) {
        // Looked for only now: a file with nothing to do is not written, so it
        // needs no backup, and an old one beside it stays as it is.
        // A link there counts, even one that names nothing.
        if (fs::exists(fs::symlink_status(backup, code))) {
            std::cerr << file << ": refused: " << backup << " exists already (--no-backup rewrites without one)\n";
            return rebind::kStatusError;
        }
        if (!WriteFileSafely(backup, bytes, file, &error)) {
            std::cerr << file << ": " << error << '\n';
            return rebind::kStatusError;
        }
        messages.push_back("the original kept as " + backup);
    }
    if (!WriteFileSafely(output, rebound, file, &error)) {
        std::cerr << file << ": " << error << '\n';
        return rebind::kStatusError;
    }
    if (output != file) {
        messages.push_back("written to " + output);
    }
    Print(std::cout, file, messages);
    return rebind::kStatusOk;
}

int Usage(const std::string& complaint)
{
    std::cerr << "tesmo-rebind: " << complaint << "\n" << kUsage;
    return rebind::kStatusError;
}

}  // namespace

int main(int argc, char** argv)
{
    bool check = false, inPlace = false, noBackup = false, recursive = false;
    CheckOptions checkOptions;
    rebind::RebindOptions options;
    std::string output;
    std::vector<std::string> files;
    bool optionsDone = false;
    // The options that take no value, each setting its flag.
    const struct {
        const char* Name;
        bool* Flag;
    } switches[] = {
        {"--check", &check},         {"--in-place", &inPlace},       {"--no-backup", &noBackup},
        {"--recursive", &recursive}, {"--json", &checkOptions.Json}, {"--strip-signature", &options.StripSignature}};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto named = std::find_if(std::begin(switches), std::end(switches),
                                        [&arg](const auto& option) { return arg == option.Name; });
        if (optionsDone || arg.empty() || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsDone = true;
        } else if (named != std::end(switches)) {
            *named->Flag = true;
        } else if (arg == "-o" || arg == "--system") {
            if (i + 1 == argc) {
                return Usage(arg + " needs a " + (arg == "-o" ? "file" : "folder") + " name");
            }
            (arg == "-o" ? output : checkOptions.Search.SystemFolders.emplace_back()) = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return rebind::kStatusOk;
        } else {
            return Usage("unknown option " + arg);
        }
    }
#ifdef _WIN32
    files = ExpandWildcards(files);
#endif
    if (files.empty()) {
        return Usage("no file given");
    }
    if (!check && (checkOptions.Json || !checkOptions.Search.SystemFolders.empty())) {
        return Usage("--system and --json go with --check");
    }
    for (const std::string& folder : checkOptions.Search.SystemFolders) {
        std::error_code code;
        if (!fs::is_directory(folder, code)) {
            return Usage("--system " + folder + ": not a folder");
        }
    }
    if (check) {
        if (inPlace || !output.empty() || noBackup || options.StripSignature) {
            return Usage("--check changes nothing and takes no other option");
        }
        std::vector<std::string> backups;
        const std::vector<std::string> expanded = ExpandFolders(files, recursive, &backups);
        return Check(expanded, backups, checkOptions);
    }
    if (inPlace) {
        if (!output.empty()) {
            return Usage("--in-place and -o exclude each other");
        }
        int worst = rebind::kStatusOk;
        std::vector<std::string> backups;
        for (const std::string& file : ExpandFolders(files, recursive, &backups)) {
            worst = std::max(worst, Rewrite(file, file, noBackup ? std::string() : file + ".orig", false, options));
        }
        return worst;
    }
    std::error_code code;
    if (output.empty() || files.size() != 1 || fs::is_directory(files[0], code)) {
        return Usage("a rewrite takes one FILE and -o OUT, or --in-place and FILE|DIR...");
    }
    if (noBackup || recursive) {
        return Usage("--no-backup and --recursive go with --in-place");
    }
    return Rewrite(files[0], output, std::string(), true, options);
}
