#pragma once

// Files and folders only our user may use: the one rule both deliverables apply to the Live
// Mic ring, the music-cue blocks and the partial takes. A private folder is a directory, never
// a symbolic link to one, owned by the effective user, with mode exactly 0700; a private file is
// a regular file owned by the effective user with mode exactly 0600. "Exactly" counts the
// set-id and sticky bits too, so a file or folder carrying one of them is not private. Nothing
// here follows a symbolic link, and a file is judged again on the descriptor that was opened,
// so a file swapped in after a check is never the one used. POSIX and std only.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace privatefiles
{
/** A directory owned by `owner` with mode 0700 (what lstat says of it). */
bool isPrivateFolder(const struct stat& st, uid_t owner) noexcept;

/** A directory owned by the effective user with mode 0700 (what lstat says of it). */
bool isOurFolder(const struct stat& st) noexcept;

/** lstat of `folder` (a link is never followed) says it is our folder. */
bool isOurFolder(const std::string& folder) noexcept;

/** A regular file owned by the effective user with mode 0600. */
bool isOurFile(const struct stat& st) noexcept;

/** Both describe the same file (device and inode). */
bool isSameFile(const struct stat& a, const struct stat& b) noexcept;

/** lstat of `path` (a link is never followed) says it is our file; `st` receives what lstat saw. */
bool statOurFile(const std::string& path, struct stat& st) noexcept;

/** What makeOurFolder does with a folder of ours that already exists with another mode. */
enum class ExistingMode
{
    keep,       // left as it is, and refused
    makePrivate // set to 0700 through a descriptor of the folder itself, then accepted
};

/** Creates `folder` with mode 0700 when it is missing (its parent must exist), then says
    whether it is our folder. An existing folder is never followed through a link, and one of
    another owner is never touched. */
bool makeOurFolder(const std::string& folder, ExistingMode existing = ExistingMode::keep) noexcept;

/** Opens `path` with `flags` plus O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC (a file that O_CREAT makes
    gets mode 0600) and checks the opened descriptor with fstat: our file and, when `seen` is
    given, the very file an earlier lstat saw. Returns the descriptor, with its status in
    `opened`; -1 when the open fails or the check refuses (then nothing stays open). */
int openOurFile(const std::string& path, int flags, struct stat& opened, const struct stat* seen = nullptr) noexcept;
} // namespace privatefiles
