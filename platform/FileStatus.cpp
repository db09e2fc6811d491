/*
 * Turns stat results into FileStatus values and reads regular files under a byte limit. Single
 * paths and listing entries go through the same conversion, so their statuses can be compared with
 * each other. Reading builds on the checked open and tests the limit twice: against the size the
 * descriptor reports, then against the bytes that really arrived.
 */
#include "FileStatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvplatform
{
namespace
{
FileStatus fromStat(const struct stat& info)
{
    FileStatus status;
    status.exists = true;
    status.isDirectory = S_ISDIR(info.st_mode);
    status.isRegularFile = S_ISREG(info.st_mode);
    // Widened to 64 bits before multiplying; the nanoseconds are cut, not rounded: 5 s and 1999999
    // ns give 5001.
    status.modifiedMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    status.changedMs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000 + info.st_ctim.tv_nsec / 1000000;
    status.device = static_cast<uint64_t>(info.st_dev);
    status.inode = static_cast<uint64_t>(info.st_ino);
    return status;
}
} // namespace

FileStatus fileStatus(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return {};
    return fromStat(info);
}

bool listDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    const int fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        DirectoryEntry out;
        out.name = name;
        // Looked up relative to the open folder, with links followed. An entry that fails here,
        // such as a dangling link, stays listed with `exists` false.
        if (::fstatat(fd, entry->d_name, &info, 0) == 0)
            out.status = fromStat(info);
        entries.push_back(std::move(out));
    }
    ::closedir(dir);
    return true;
}

int openRegularFile(const std::string& path)
{
    if (path.empty())
        return -1;
    // O_NONBLOCK keeps a FIFO without a writer from holding up the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the fstat below then refuses both.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || ! S_ISREG(info.st_mode))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readRegularFile(const std::string& path, size_t maxBytes, std::string& bytes)
{
    bytes.clear();
    const int fd = openRegularFile(path);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && info.st_size >= 0 && static_cast<uint64_t>(info.st_size) <= maxBytes;
    if (ok)
    {
        // One byte more than allowed tells a file that grew since its size was read.
        bytes.resize(std::min(maxBytes + 1, static_cast<size_t>(info.st_size) + 4096));
        size_t filled = 0;
        for (;;)
        {
            // A read into a full buffer would ask for zero bytes and return 0, which looks like
            // the end of the file, so room is made first.
            if (filled == bytes.size())
            {
                // With maxBytes 10 and a reported size of 4, the buffer holds 11 bytes; if all 11
                // fill, the file is too long and the check after the loop fails.
                if (bytes.size() > maxBytes)
                    break;
                bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
            }
            const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
            {
                ok = false;
                break;
            }
            if (got == 0)
                break;
            filled += static_cast<size_t>(got);
        }
        ok = ok && filled <= maxBytes;
        bytes.resize(ok ? filled : 0);
    }
    ::close(fd);
    return ok;
}
} // namespace qvplatform
