#include "PrivateFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace privatefiles
{
namespace
{
// The whole mode, set-id and sticky bits included, is compared.
constexpr mode_t kModeBits = 07777;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
} // namespace

bool isPrivateFolder(const struct stat& st, uid_t owner) noexcept
{
    return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & kModeBits) == kFolderMode;
}

bool isOurFolder(const struct stat& st) noexcept
{
    return isPrivateFolder(st, ::geteuid());
}

bool isOurFolder(const std::string& folder) noexcept
{
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && isOurFolder(st);
}

bool isOurFile(const struct stat& st) noexcept
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & kModeBits) == kFileMode;
}

bool isSameFile(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool statOurFile(const std::string& path, struct stat& st) noexcept
{
    return ::lstat(path.c_str(), &st) == 0 && isOurFile(st);
}

bool makeOurFolder(const std::string& folder, ExistingMode existing) noexcept
{
    // A failed mkdir (the folder exists, or cannot be made) is judged by the check below.
    (void) ::mkdir(folder.c_str(), kFolderMode);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return false;
    if (existing == ExistingMode::makePrivate && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & kModeBits) != kFolderMode)
    {
        // The mode is set on a descriptor of the folder that lstat saw, so a link swapped in
        // meanwhile never carries it to something else.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
        {
            struct stat opened {};
            if (::fstat(fd, &opened) == 0 && isSameFile(opened, st))
                (void) ::fchmod(fd, kFolderMode);
            ::close(fd);
        }
    }
    return isOurFolder(folder);
}

int openOurFile(const std::string& path, int flags, struct stat& opened, const struct stat* seen) noexcept
{
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &opened) != 0 || !isOurFile(opened) || (seen != nullptr && !isSameFile(opened, *seen)))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace privatefiles
