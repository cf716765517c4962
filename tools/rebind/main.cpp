// SPDX-License-Identifier: MIT
// tesmo-rebind: the command line. Reads each file whole, hands its bytes to
// the check or the rewrite, and writes results through a temporary file in
// the same folder renamed into place, so that a failure leaves what was there.
#include "check.h"
#include "file_system.h"
#include "json.h"
#include "process_report.h"
#include "process_view.h"
#include "rebind.h"
#include "tesmo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: tesmo-rebind --check [--system DIR]... [--json] [--recursive] FILE|DIR...\n"
    "  or:  tesmo-rebind [--strip-signature] FILE -o OUT\n"
    "  or:  tesmo-rebind --in-place [--no-backup] [--strip-signature] [--recursive] FILE|DIR...\n"
    "  or:  tesmo-rebind --restore [--recursive] FILE|DIR...\n"
    "Makes 32-bit PE images (programs and DLLs) import NtCreateKeyedEvent,\n"
    "NtOpenKeyedEvent, NtReleaseKeyedEvent and NtWaitForKeyedEvent from tesmo.dll\n"
    "instead of ntdll.dll. Every other import, the code and the data stay as they\n"
    "are. A folder stands for every 32-bit PE image in it (by content, in name\n"
    "order); its subfolders too with --recursive.\n"
    "\n"
    "  --check            change nothing. For each file, where each of the four\n"
    "                     comes from; then for each program, the tree of the\n"
    "                     modules its process loads (its folder first, then each\n"
    "                     --system DIR), each with where it takes the four from,\n"
    "                     export forwarders followed; a DLL no program given loads\n"
    "                     stands alone\n"
    "  --system DIR       with --check: DIR holds the target system's own DLLs\n"
    "                     (its system32); repeatable, searched in order. Every\n"
    "                     import they do not supply is listed. Without it, a DLL\n"
    "                     not beside the program is taken as the system's and not\n"
    "                     followed\n"
    "  --json             with --check: the whole answer as one JSON document\n"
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
    "  --                 end of the options: each argument after it is a FILE\n"
    "  -h, --help         print this help and exit\n"
    "  --version          print the release and exit\n"
    "\n"
    "Each FILE is handled on its own, in the order given: one that fails is left\n"
    "as it was, with no FILE.orig kept for it, and the others are handled all the\n"
    "same. --in-place and --restore of more than one FILE end with a line that\n"
    "counts what became of them. The exit status is the worst of all FILEs.\n"
    "\n"
    "Exit status:\n"
    "  0  --check: every module of every process takes the four from tesmo.dll\n"
    "     only, or none of them, and nothing is missing. A rewrite or --restore:\n"
    "     each done, or with nothing to do\n"
    "  1  --check: a module takes one of the four from elsewhere, or a DLL or an\n"
    "     import is missing\n"
    "  2  one is not a readable 32-bit PE image, or its rewrite or --restore was\n"
    "     refused or failed; or the command line is wrong\n";

constexpr const char* kBackupSuffix = ".orig";

// Whether path names a backup of the kind --in-place keeps: FILE.orig.
bool IsBackup(const std::string& path)
{
    return fs::path(path).extension() == kBackupSuffix;
}

std::string SystemReason(int code)
{
    return std::generic_category().message(code);
}

// Reads path whole; on failure *error is why, in the system's words where
// the system refused.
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
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        *error = "cannot read: " + SystemReason(errno);
        return false;
    }
    bytes->resize(static_cast<std::size_t>(size));
    const std::size_t read = std::fread(bytes->data(), 1, bytes->size(), in);
    const int reason = errno;
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (read != bytes->size()) {
        *error = failed ? "cannot read: " + SystemReason(reason) : "cannot read: it shrank while being read";
        return false;
    }
    return true;
}

// How many names WriteFileSafely tries before it gives up: each is taken
// only by something another run, or someone else, put there.
constexpr unsigned kTemporaryAttempts = 16;

// The name of a temporary file beside path, unique to this run and attempt.
// TESMO_REBIND_TEMPORARY_SUFFIX, when set, gives the first attempt's, so
// that a test can put something in its way; never one in another folder.
std::string TemporaryName(const std::string& path, unsigned attempt)
{
    const std::string prefix = path + ".tesmo-rebind-";
    if (attempt == 0) {
        const char* suffix = std::getenv("TESMO_REBIND_TEMPORARY_SUFFIX");
        if (suffix != nullptr && std::strpbrk(suffix, "/\\") == nullptr) {
            return prefix + suffix;
        }
    }
    std::random_device random;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%lu-%08x%08x", static_cast<unsigned long>(rebind::ProcessId()), random(),
                  random());
    return prefix + suffix;
}

// Writes bytes to path through a temporary file of its own beside it,
// created exclusively (a link there is never followed) and flushed to disk,
// then renamed over path: a crash leaves the old file or the new one. Takes
// permissions from like. Nothing is left behind on failure, and *error names
// path, never the temporary file.
bool WriteFileSafely(const std::string& path, const std::vector<std::uint8_t>& bytes, const std::string& like,
                     std::string* error)
{
    std::error_code code;
    fs::perms perms = fs::status(like, code).permissions();
    if (code) {
        perms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    }
    for (unsigned attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        const std::string temporary = TemporaryName(path, attempt);
        const rebind::CreateResult created = rebind::CreateFileExclusively(temporary, bytes, perms, &code);
        if (created == rebind::CreateResult::kExists) {
            continue;
        }
        if (created == rebind::CreateResult::kCreated) {
            if (rebind::RenameOver(temporary, path, &code)) {
                return true;
            }
            std::error_code ignored;
            fs::remove(temporary, ignored);
        }
        *error = "cannot write " + path + ": " + code.message();
        return false;
    }
    *error = "cannot write " + path + ": every temporary name tried beside it is taken";
    return false;
}

void Print(std::ostream& stream, const std::string& file, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        stream << file << ": " << line << '\n';
    }
}

// The line that ends a run of several files: how many, and how many came to
// each outcome, in the order given (an outcome none came to is left out).
void PrintSummary(std::size_t files, const std::vector<std::pair<std::string, std::size_t>>& outcomes)
{
    std::cout << "tesmo-rebind: " << files << " files";
    const char* separator = ": ";
    for (const auto& [outcome, count] : outcomes) {
        if (count > 0) {
            std::cout << separator << count << ' ' << outcome;
            separator = ", ";
        }
    }
    std::cout << '\n';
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
            (IsBackup(entry.string()) ? backups : files)->push_back(entry.string());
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

// What became of one file of a rewrite or a restore.
enum Outcome : std::size_t { kDone, kNothingToDo, kFailed, kOutcomes };

// Why --in-place does not write over backup: file has something to do, so
// it is not what rebinding backup gave, and backup is not its original.
std::string BackupInTheWay(const std::string& file, const std::vector<std::uint8_t>& bytes, const std::string& backup)
{
    std::error_code code;
    std::vector<std::uint8_t> kept;
    std::string ignored;
    if (fs::is_regular_file(fs::symlink_status(backup, code)) && ReadFile(backup, &kept, &ignored) && kept == bytes) {
        return backup + " exists already, a copy of " + file + " as it is: remove it, then run again";
    }
    return backup + " exists already, and " + file + " was not rebound from it: it is a stale backup, or another" +
           " file's; move it away or remove it, then run again";
}

// Rebinds file into output (which may be file itself, never another name of
// it); backup, when not empty, receives the original first, and must not
// exist yet. On failure file is as it was and no backup is kept.
Outcome Rewrite(const std::string& file, const std::string& output, const std::string& backup, bool copyWhenNothing,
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
        return kFailed;
    }
    if (!ReadFile(file, &bytes, &error)) {
        std::cerr << file << ": " << error << '\n';
        return kFailed;
    }
    std::vector<std::uint8_t> rebound;
    std::vector<std::string> messages;
    const rebind::RebindOutcome outcome = rebind::RebindImage(rebind::ByteView{bytes.data(), bytes.size()}, options,
                                                              &rebound, &messages);
    if (outcome == rebind::RebindOutcome::kRefused) {
        Print(std::cerr, file, messages);
        return kFailed;
    }
    if (outcome == rebind::RebindOutcome::kNothingToDo) {
        if (copyWhenNothing && !WriteFileSafely(output, bytes, file, &error)) {
            std::cerr << file << ": " << error << '\n';
            return kFailed;
        }
        Print(std::cout, file, messages);
        return kNothingToDo;
    }
    // A read-only file is one its owner meant to keep: the rename would
    // replace it all the same (and root may write it anyway), so its mode
    // decides, not whether it could be written.
    const fs::perms mode = fs::status(file, code).permissions();
    if (output == file && !code && (mode & fs::perms::owner_write) == fs::perms::none) {
        std::cerr << file
                  << ": refused: the file is read-only; make it writable first (chmod u+w, or attrib -r on "
                     "Windows) to rewrite it in place, or write the result elsewhere with -o\n";
        return kFailed;
    }
    if (!backup.empty()) {
        // Looked for only now: a file with nothing to do is not written, so it
        // needs no backup, and an old one beside it stays as it is.
        // A link there counts, even one that names nothing.
        if (fs::exists(fs::symlink_status(backup, code))) {
            std::cerr << file << ": refused: " << BackupInTheWay(file, bytes, backup) << '\n';
            return kFailed;
        }
        if (!WriteFileSafely(backup, bytes, file, &error)) {
            std::cerr << file << ": " << error << " (" << file << " left as it was)\n";
            return kFailed;
        }
        messages.push_back("the original kept as " + backup);
    }
    if (!WriteFileSafely(output, rebound, file, &error)) {
        std::error_code ignored;
        if (!backup.empty()) {
            fs::remove(backup, ignored);  // written just now, for a file that stays as it was
        }
        std::cerr << file << ": " << error;
        if (output == file) {
            std::cerr << " (" << file << " left as it was" << (backup.empty() ? "" : ", and no backup kept") << ')';
        }
        std::cerr << '\n';
        return kFailed;
    }
    if (output != file) {
        messages.push_back("written to " + output);
    }
    Print(std::cout, file, messages);
    return kDone;
}

// Puts file.orig back in file's place, only when file is exactly what
// rebinding file.orig gives: a stale backup, or another file's, would put
// the wrong program there.
Outcome Restore(const std::string& file)
{
    const std::string backup = file + kBackupSuffix;
    std::error_code code;
    if (!fs::exists(fs::symlink_status(backup, code))) {
        std::cerr << file << ": refused: no " << backup << " to restore";
        if (IsBackup(file)) {
            std::cerr << " (name the rebound file, " << file.substr(0, file.size() - std::string(kBackupSuffix).size())
                      << ", not its backup)";
        }
        std::cerr << '\n';
        return kFailed;
    }
    for (const std::string& path : {file, backup}) {
        // Renamed over, or renamed, a link would not restore what it names.
        if (fs::is_symlink(fs::symlink_status(path, code))) {
            std::cerr << file << ": refused: " << path << " is a symbolic link (to "
                      << fs::read_symlink(path, code).string() << "), which --in-place never writes\n";
            return kFailed;
        }
    }
    std::vector<std::uint8_t> current, original, rebound;
    std::string error;
    if (!ReadFile(file, &current, &error)) {
        std::cerr << file << ": " << error << '\n';
        return kFailed;
    }
    if (!ReadFile(backup, &original, &error)) {
        std::cerr << file << ": " << backup << ": " << error << '\n';
        return kFailed;
    }
    // With --strip-signature or without, the rewrite gives the same bytes,
    // but for a signed original, which only --strip-signature rewrites: this
    // one rewrite is what either could have given.
    rebind::RebindOptions options;
    options.StripSignature = true;
    std::vector<std::string> ignored;
    if (rebind::RebindImage(rebind::ByteView{original.data(), original.size()}, options, &rebound, &ignored) !=
            rebind::RebindOutcome::kRewritten ||
        rebound != current) {
        std::cerr << file << ": refused: it is not what rebinding " << backup << " gives, so " << backup
                  << " is not its original (a stale backup, or another file's): both left as they are\n";
        return kFailed;
    }
    if (!rebind::RenameOver(backup, file, &code)) {
        std::cerr << file << ": cannot restore " << backup << ": " << code.message() << '\n';
        return kFailed;
    }
    std::cout << file << ": restored from " << backup << '\n';
    return kDone;
}

int Usage(const std::string& complaint)
{
    std::cerr << "tesmo-rebind: " << complaint << "\n" << kUsage;
    return rebind::kStatusError;
}

}  // namespace

int main(int argc, char** argv)
{
    bool check = false, inPlace = false, noBackup = false, restore = false, recursive = false;
    CheckOptions checkOptions;
    rebind::RebindOptions options;
    std::string output;
    std::vector<std::string> files;
    bool optionsDone = false;
    // The options that take no value, each setting its flag.
    const struct {
        const char* Name;
        bool* Flag;
    } switches[] = {{"--check", &check},
                    {"--in-place", &inPlace},
                    {"--no-backup", &noBackup},
                    {"--restore", &restore},
                    {"--recursive", &recursive},
                    {"--json", &checkOptions.Json},
                    {"--strip-signature", &options.StripSignature}};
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
        } else if (arg == "--version") {
            std::cout << "tesmo-rebind " << TESMO_VERSION_MAJOR << '.' << TESMO_VERSION_MINOR << '.'
                      << TESMO_VERSION_PATCH << '\n';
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
        if (inPlace || restore || !output.empty() || noBackup || options.StripSignature) {
            return Usage("--check changes nothing and takes no other option");
        }
        std::vector<std::string> backups;
        const std::vector<std::string> expanded = ExpandFolders(files, recursive, &backups);
        return Check(expanded, backups, checkOptions);
    }
    if (restore && (inPlace || !output.empty() || noBackup || options.StripSignature)) {
        return Usage("--restore takes no other option");
    }
    if (inPlace || restore) {
        if (!output.empty()) {
            return Usage("--in-place and -o exclude each other");
        }
        std::vector<std::string> backups;
        std::vector<std::string> expanded = ExpandFolders(files, recursive, &backups);
        if (restore) {
            // A folder's files to restore are those it keeps a backup of.
            for (const std::string& backup : backups) {
                expanded.push_back(backup.substr(0, backup.size() - std::string(kBackupSuffix).size()));
            }
        }
        const std::string names[kOutcomes] = {restore ? "restored" : "rebound", "with nothing to do", "failed"};
        std::size_t counts[kOutcomes] = {};
        for (const std::string& file : expanded) {
            const Outcome outcome = restore ? Restore(file)
                                            : Rewrite(file, file, noBackup ? std::string() : file + kBackupSuffix,
                                                      false, options);
            ++counts[outcome];
        }
        if (expanded.size() > 1) {
            PrintSummary(expanded.size(), {{names[kDone], counts[kDone]},
                                           {names[kNothingToDo], counts[kNothingToDo]},
                                           {names[kFailed], counts[kFailed]}});
        }
        return counts[kFailed] > 0 ? rebind::kStatusError : rebind::kStatusOk;
    }
    std::error_code code;
    if (output.empty() || files.size() != 1 || fs::is_directory(files[0], code)) {
        return Usage("a rewrite takes one FILE and -o OUT, or --in-place and FILE|DIR...");
    }
    if (noBackup || recursive) {
        return Usage("--no-backup and --recursive go with --in-place");
    }
    // Another name of FILE would make -o a rewrite in place without a
    // backup: compared as files, not as names.
    if (rebind::IsSameFile(files[0], output)) {
        std::cerr << files[0] << ": refused: -o " << output << " is " << files[0]
                  << " itself (-o writes another file): --in-place rewrites a file in its place, keeping " << files[0]
                  << kBackupSuffix << '\n';
        return rebind::kStatusError;
    }
    const Outcome outcome = Rewrite(files[0], output, std::string(), true, options);
    return outcome == kFailed ? rebind::kStatusError : rebind::kStatusOk;
}
