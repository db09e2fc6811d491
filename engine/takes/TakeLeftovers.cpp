/*
 * Clears away what interrupted take transfers and commits left in the recordings folder.
 * removeTakeLeftovers first collects the engine's own temporaries by name, type, owner and age,
 * then deletes them. Where a temporary shows that a WAV was placed but never got its sidecar, that
 * WAV goes first, because the temporary is the only evidence. The name checks are strict so that a
 * user's own files are left alone.
 */
#include "takes/TakeLeftovers.h"

#include "takes/TakeLinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// True for empty text too, so callers check the length themselves.
bool isLowerHex(std::string_view text)
{
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and lower-case hex elsewhere; upper-case
// digits are refused.
bool isUuidText(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isLowerHex(text.substr(i, 1)))
            return false;
    }
    return true;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool stripSuffix(std::string_view& text, std::string_view suffix)
{
    if (!endsWith(text, suffix))
        return false;
    text.remove_suffix(suffix.size());
    return true;
}

constexpr std::string_view kCopySidecarSuffix = ".json.tmp";

/** When `temporary` is the sidecar temporary of a take copied into place ("<take>.json.tmp")
    and "<take>.wav", the engine's, has no sidecar, removes that WAV: the commit was cut short.
    It goes before its temporary, so that a sweep cut short still finds what tells it. The
    bytes freed. */
uint64_t removeUncommittedCopy(const fs::path& temporary)
{
    const std::string name = temporary.filename().string();
    if (!endsWith(name, kCopySidecarSuffix)
        || !isStoredTakeName(std::string_view(name).substr(0, name.size() - kCopySidecarSuffix.size())))
        return 0;
    // Two steps are needed: "a.json.tmp" loses ".tmp" to become "a.json", then ".json" is
    // exchanged for ".wav".
    const fs::path wav = fs::path(temporary).replace_extension().replace_extension(".wav");
    const fs::path sidecar = fs::path(wav).replace_extension(".json");
    struct stat info {};
    struct stat committed {};
    if (::lstat(wav.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()
        || ::lstat(sidecar.c_str(), &committed) == 0 || ::unlink(wav.c_str()) != 0)
        return 0;
    // Another hard link would keep the data alive, so the size counts only if this was the last
    // name.
    return info.st_nlink == 1 ? static_cast<uint64_t>(info.st_size) : 0;
}
} // namespace

bool isStoredTakeName(std::string_view name)
{
    // "<time>_<title>_<rate>Hz_<bits>bit_<mono|stereo>[_<n>]_<uuid>"
    static const std::regex before(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_[A-Za-z0-9_-]{1,120}_\d{1,10}Hz_\d{1,5}bit_)"
                                   R"((mono|stereo)(_\d{1,10})?_)");
    constexpr size_t kUuidLength = 36;
    if (name.size() <= kUuidLength || !isUuidText(name.substr(name.size() - kUuidLength)))
        return false;
    // The head keeps its trailing underscore, which the pattern requires. The UUID is checked
    // apart from it.
    const std::string_view head = name.substr(0, name.size() - kUuidLength);
    return std::regex_match(head.begin(), head.end(), before);
}

bool isTakeTemporaryName(const std::string& fileName)
{
    std::string_view name(fileName);
    // Strips a copy, so that name is still whole for the checks below.
    if (std::string_view take = name; stripSuffix(take, ".wav.tmp") || stripSuffix(take, ".json.tmp"))
        if (isStoredTakeName(take))
            return true;
    const bool sidecar = stripSuffix(name, ".json.tmp");
    if (stripSuffix(name, ".audio.tmp"))
        return isUuidText(name);
    if (stripSuffix(name, ".remote.tmp"))
        return name.size() == 32 && isLowerHex(name);
    // Only the sidecar of a ".remote-resume.tmp" file matches; the audio itself does not, so the
    // sweep leaves it.
    if (sidecar && stripSuffix(name, ".remote-resume.tmp"))
        return name.size() == 64 && isLowerHex(name);
    return false;
}

LeftoverSweep removeTakeLeftovers(const std::string& folder, fs::file_time_type startedAt)
{
    struct Leftover
    {
        fs::path path;
        struct stat info;
    };
    // Collected first and deleted later, so the folder does not change while it is being iterated.
    std::vector<Leftover> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const fs::path& path = it->path();
        if (!isTakeTemporaryName(path.filename().string()))
            continue;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        std::error_code timeError;
        const auto written = fs::last_write_time(path, timeError);
        // A file written since startedAt may belong to a transfer in progress, and one whose time
        // cannot be read is kept as well.
        if (timeError || written >= startedAt)
            continue;
        found.push_back({ path, info });
    }

    LeftoverSweep sweep;
    for (const auto& leftover : found)
    {
        sweep.bytes += removeUncommittedCopy(leftover.path);
        // Space comes free only with the file's last name.
        bool lastName = leftover.info.st_nlink == 1;
        if (!lastName)
        {
            // With two names, the other may be a WAV linked in by a commit that was cut short.
            // Unless it is committed it is unlinked first, and the shared bytes are counted once,
            // below. A committed WAV stays, and only the temporary name goes.
            const LinkedWav wav = findLinkedWav(folder, leftover.info.st_dev, leftover.info.st_ino);
            lastName = !wav.wavPath.empty() && !wav.committed && leftover.info.st_nlink == 2
                       && ::unlink(wav.wavPath.c_str()) == 0;
        }
        if (::unlink(leftover.path.c_str()) == 0)
        {
            ++sweep.files;
            if (lastName)
                sweep.bytes += static_cast<uint64_t>(leftover.info.st_size);
        }
    }
    return sweep;
}
