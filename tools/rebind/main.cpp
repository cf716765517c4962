// SPDX-License-Identifier: MIT
// tesmo-rebind: the command line. Reads each file whole, hands its bytes to
// the check or the rewrite, and writes results through a temporary file in
// the same folder renamed into place, so that a failure leaves what was there.
#include "file_system.h"
#include "rebind.h"
#include "tesmo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "Usage: tesmo-rebind --check FILE...\n"
    "  or:  tesmo-rebind [--strip-signature] FILE -o OUT\n"
    "  or:  tesmo-rebind --in-place [--no-backup] [--strip-signature] FILE...\n"
    "  or:  tesmo-rebind --restore FILE...\n"
    "Makes 32-bit PE images (programs and DLLs) import NtCreateKeyedEvent,\n"
    "NtOpenKeyedEvent, NtReleaseKeyedEvent and NtWaitForKeyedEvent from tesmo.dll\n"
    "instead of ntdll.dll. Every other import, the code and the data stay as they\n"
    "are.\n"
    "\n"
    "  --check            change nothing; say where each of the four comes from\n"
    "  -o OUT             write the rebound image to OUT (a copy when there is\n"
    "                     nothing to do); FILE stays as it was. OUT must be\n"
    "                     another file: --in-place rewrites FILE itself\n"
    "  --in-place         rewrite each FILE, keeping its original as FILE.orig;\n"
    "                     refused while a FILE.orig is there already\n"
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
    "  0  --check: each takes the four from tesmo.dll only, or none of them. A\n"
    "     rewrite or --restore: each done, or with nothing to do\n"
    "  1  --check: one takes one of the four from elsewhere\n"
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

int Check(const std::vector<std::string>& files)
{
    int worst = rebind::kStatusOk;
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        std::string error;
        std::vector<std::string> lines;
        rebind::Status status;
        if (!ReadFile(file, &bytes, &error)) {
            lines.push_back(error);
            status = rebind::kStatusError;
        } else {
            status = rebind::CheckImage(rebind::ByteView{bytes.data(), bytes.size()}, &lines);
        }
        Print(status == rebind::kStatusError ? std::cerr : std::cout, file, lines);
        worst = std::max<int>(worst, status);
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
    bool check = false, inPlace = false, noBackup = false, restore = false;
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
        } else if (arg == "-o") {
            if (i + 1 == argc) {
                return Usage("-o needs a file name");
            }
            output = argv[++i];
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
    if (files.empty()) {
        return Usage("no file given");
    }
    if (check) {
        if (inPlace || restore || !output.empty() || noBackup || options.StripSignature) {
            return Usage("--check changes nothing and takes no other option");
        }
        return Check(files);
    }
    if (restore && (inPlace || !output.empty() || noBackup || options.StripSignature)) {
        return Usage("--restore takes no other option");
    }
    if (inPlace || restore) {
        if (!output.empty()) {
            return Usage("--in-place and -o exclude each other");
        }
        const std::string names[kOutcomes] = {restore ? "restored" : "rebound", "with nothing to do", "failed"};
        std::size_t counts[kOutcomes] = {};
        for (const std::string& file : files) {
            const Outcome outcome = restore ? Restore(file)
                                            : Rewrite(file, file, noBackup ? std::string() : file + kBackupSuffix,
                                                      false, options);
            ++counts[outcome];
        }
        if (files.size() > 1) {
            PrintSummary(files.size(), {{names[kDone], counts[kDone]},
                                        {names[kNothingToDo], counts[kNothingToDo]},
                                        {names[kFailed], counts[kFailed]}});
        }
        return counts[kFailed] > 0 ? rebind::kStatusError : rebind::kStatusOk;
    }
    if (output.empty() || files.size() != 1) {
        return Usage("a rewrite takes one FILE and -o OUT, or --in-place and FILE...");
    }
    if (noBackup) {
        return Usage("--no-backup goes with --in-place");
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
