// SPDX-License-Identifier: MIT
#include "cli/inputs.h"

#include "image/pe_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace rebind {

namespace {

// Up to size bytes of in from offset: fewer where the file ends first, none
// where it cannot be read there.
std::vector<std::uint8_t> ReadSome(std::FILE* in, std::uint32_t offset, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    const bool placed = static_cast<std::uint64_t>(offset) <=
                            static_cast<std::uint64_t>(std::numeric_limits<long>::max()) &&
                        std::fseek(in, static_cast<long>(offset), SEEK_SET) == 0;
    bytes.resize(placed ? std::fread(bytes.data(), 1, size, in) : 0);
    return bytes;
}

// Whether the file at path starts as a 32-bit PE image does: "MZ", then
// "PE\0\0" and the i386 machine where its DOS header points. Reads only
// those bytes, each record through the accessor, as every read of a file's
// content.
bool LooksLikeImage(const fs::path& path)
{
    struct Signature {
        char Pe[4];  // "PE\0\0"
        std::uint16_t Machine;
    };
    static_assert(sizeof(Signature) == 6, "the signature and the machine, as the file holds them");
    std::FILE* in = std::fopen(path.string().c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    const std::vector<std::uint8_t> prefix = ReadSome(in, 0, sizeof(DosHeader));
    DosHeader dos;
    Signature signature;
    bool image = ReadRecord(ByteView{prefix.data(), prefix.size()}, 0, &dos) && dos.Magic == ('M' | 'Z' << 8);
    if (image) {
        const std::vector<std::uint8_t> header = ReadSome(in, dos.NewHeaderOffset, sizeof(Signature));
        image = ReadRecord(ByteView{header.data(), header.size()}, 0, &signature) &&
                std::memcmp(signature.Pe, "PE\0\0", sizeof signature.Pe) == 0 && signature.Machine == MachineI386;
    }
    std::fclose(in);
    return image;
}

// The images of a folder, in name order; its subfolders' in place when
// recursive. A backup (FILE.orig) is left out, and named in *backups: it is
// neither rewritten nor one of the files that ship. Returns why the folder
// itself could not be listed, if it could not (a subfolder that cannot be
// listed counts as empty). visited holds the folders listed already, as the
// system resolves them: a link back up the tree, or a second link to one
// folder, is not walked again.
std::error_code AddFolder(const fs::path& folder, bool recursive, std::vector<std::string>* files,
                          std::vector<std::string>* backups, std::set<fs::path>* visited)
{
    std::vector<fs::path> entries;
    std::error_code code;
    const fs::path resolved = fs::canonical(folder, code);
    if (!code && !visited->insert(resolved).second) {
        return code;
    }
    code.clear();
    for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& x, const fs::path& y) { return x.filename().string() < y.filename().string(); });
    for (const fs::path& entry : entries) {
        std::error_code ignored;
        if (fs::is_directory(entry, ignored)) {
            if (recursive) {
                AddFolder(entry, recursive, files, backups, visited);
            }
        } else if (fs::is_regular_file(entry, ignored) && LooksLikeImage(entry)) {
            (IsBackup(entry.string()) ? backups : files)->push_back(entry.string());
        }
    }
    return code;
}

// Whether name matches pattern, * and ? as cmd's programs take them, in
// either case.
bool Matches(const std::string& name, const std::string& pattern)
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

}  // namespace

bool IsBackup(const std::string& path)
{
    return fs::path(path).extension() == BackupSuffix;
}

std::string OriginalOf(const std::string& path)
{
    return path.substr(0, path.size() - std::string(BackupSuffix).size());
}

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& arguments)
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

Inputs ExpandFolders(const std::vector<std::string>& arguments, bool recursive)
{
    Inputs inputs;
    for (const std::string& argument : arguments) {
        std::error_code code;
        if (!fs::is_directory(argument, code)) {
            inputs.Files.push_back(argument);
            inputs.ToRestore.push_back(argument);
            continue;
        }
        const std::size_t before = inputs.Files.size();
        const std::size_t backupsBefore = inputs.Backups.size();
        std::set<fs::path> visited;
        const std::error_code listed = AddFolder(argument, recursive, &inputs.Files, &inputs.Backups, &visited);
        if (listed) {
            inputs.Errors.push_back(argument + ": cannot list the folder: " + listed.message());
        } else if (inputs.Files.size() == before) {
            // Most likely the wrong folder named: a script must not pass.
            inputs.Errors.push_back(argument + ": no 32-bit PE image in it");
        } else if (inputs.Backups.size() == backupsBefore) {
            inputs.NoBackupIn.push_back(argument);
        }
        for (std::size_t i = backupsBefore; i < inputs.Backups.size(); ++i) {
            const std::string& backup = inputs.Backups[i];
            inputs.ToRestore.push_back(OriginalOf(backup));
        }
    }
    return inputs;
}

bool SayErrors(const Inputs& inputs, std::ostream& err)
{
    for (const std::string& error : inputs.Errors) {
        err << error << '\n';
    }
    return !inputs.Errors.empty();
}

}  // namespace rebind
