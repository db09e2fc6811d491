#include "FileStatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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
    status.modifiedMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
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
        if (::fstatat(fd, entry->d_name, &info, 0) == 0)
            out.status = fromStat(info);
        entries.push_back(std::move(out));
    }
    ::closedir(dir);
    return true;
}
} // namespace qvplatform
