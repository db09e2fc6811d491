#pragma once

// File status and folder listings with millisecond modification times. The framework's
// Linux file times are whole seconds, too coarse to tell a file rewritten within the
// same second; here they come from the kernel's nanosecond times, truncated to
// milliseconds since 1970 (UTC). Symbolic links are followed, as a scan expects.

#include <cstdint>
#include <string>
#include <vector>

namespace qvplatform
{
struct FileStatus
{
    bool exists = false;
    bool isDirectory = false;
    bool isRegularFile = false;
    int64_t modifiedMs = 0;  // 0 when the time cannot be read
    int64_t changedMs = 0;   // the status change time, likewise
    uint64_t device = 0;     // with the inode, which file this is
    uint64_t inode = 0;

    bool operator==(const FileStatus&) const = default;
};

/** The status of a path, following symbolic links; `exists` false when it cannot be examined. */
FileStatus fileStatus(const std::string& path);

struct DirectoryEntry
{
    std::string name;
    FileStatus status;
};

/** The entries of a folder (not recursively, hidden ones included, without "." and ".."),
    each with its status; false and nothing listed when the folder cannot be opened. */
bool listDirectory(const std::string& folder, std::vector<DirectoryEntry>& entries);

/** Opens a path for reading only when it is a regular file, checked on the open
    descriptor; the open never waits (a FIFO or a device under the name is refused, not
    opened for good). The caller closes the descriptor; -1 when it is not such a file. */
int openRegularFile(const std::string& path);

/** The whole content of a regular file of at most `maxBytes`; false, with nothing read,
    when it is not a regular file, cannot be read, or holds more than `maxBytes`. */
bool readRegularFile(const std::string& path, size_t maxBytes, std::string& bytes);
} // namespace qvplatform
