// SPDX-License-Identifier: MIT
// The file-system layer on POSIX systems.
#include "system/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace rebind {

namespace {

std::error_code LastError()
{
    return std::error_code(errno, std::generic_category());
}

// write(2) until all is written: a write may take less than it is given.
bool WriteAll(int descriptor, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

CreateResult CreateFileExclusively(const std::string& path, const std::vector<std::uint8_t>& bytes,
                                   std::filesystem::perms perms, std::error_code* error)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) {
            return CreateResult::Exists;
        }
        *error = LastError();
        return CreateResult::Failed;
    }
    // fchmod, unlike the mode of open, is not narrowed by the umask: the
    // file gets exactly the permissions asked for.
    bool written = fchmod(descriptor, static_cast<mode_t>(perms) & 07777) == 0 && WriteAll(descriptor, bytes) &&
                   fsync(descriptor) == 0;
    if (!written) {
        *error = LastError();
    }
    if (close(descriptor) != 0 && written) {
        *error = LastError();
        written = false;
    }
    if (written) {
        return CreateResult::Created;
    }
    unlink(path.c_str());
    return CreateResult::Failed;
}

bool RenameOver(const std::string& from, const std::string& to, std::error_code* error)
{
    if (rename(from.c_str(), to.c_str()) != 0) {
        *error = LastError();
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(to).parent_path();
    const int descriptor = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        fsync(descriptor);  // best effort: the rename is done either way
        close(descriptor);
    }
    return true;
}

bool IsSameFile(const std::string& a, const std::string& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::uint32_t ProcessId()
{
    return static_cast<std::uint32_t>(getpid());
}

}  // namespace rebind
