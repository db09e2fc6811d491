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
} // namespace qvplatform
