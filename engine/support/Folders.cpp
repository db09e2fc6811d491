/*
 * Creates a folder path level by level and gets the new names onto disk. createFolders() remembers
 * which levels mkdir really made, then passes those and the folder above the first to the flush
 * callback.
 */
#include "support/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

bool flushFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

FolderCreation createFolders(const std::string& path, mode_t mode, const FolderFlush& flush)
{
    FolderCreation result;
    if (path.empty())
        return result;
    std::vector<std::string> created;
    std::string holder;   // the folder that holds the first one created
    std::string previous; // the level above the one being made
    size_t pos = 0;
    while (pos != std::string::npos)
    {
        // Searching from pos + 1 steps over a leading slash: "/a/b" yields "/a", then "/a/b".
        pos = path.find('/', pos + 1);
        const std::string partial = path.substr(0, pos);
        if (partial.empty() || partial.back() == '/')
            continue; // a doubled separator names the same level again
        // A failing mkdir is not an error here, since the level may exist already; the stat at the
        // end decides.
        if (::mkdir(partial.c_str(), mode) == 0)
        {
            if (created.empty())
                holder = !previous.empty() ? previous : path.front() == '/' ? "/" : ".";
            created.push_back(partial);
        }
        previous = partial;
    }
    // flush() stands before the && so that one failure does not skip the remaining folders.
    for (auto it = created.rbegin(); it != created.rend(); ++it)
        result.flushed = flush(*it) && result.flushed;
    if (!created.empty())
        result.flushed = flush(holder) && result.flushed;
    struct stat st {};
    result.exists = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return result;
}
