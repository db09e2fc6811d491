/*
 * Matches a received file to its stored WAV by inode, and a sidecar to an expected take by its
 * JSON, reporting failures as an empty result or false.
 */
#include "takes/TakeLinks.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

LinkedWav findLinkedWav(const std::string& folder, dev_t device, ino_t inode)
{
    std::error_code ec;
    // A folder that cannot be read ends the loop through `ec` and looks like no match.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    {
        const fs::path& path = it->path();
        if (path.extension() != ".wav")
            continue;
        struct stat info {};
        // Inode numbers are unique only within one device, so both must agree.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_dev != device
            || info.st_ino != inode)
            continue;
        LinkedWav found;
        found.wavPath = path.string();
        found.sidecarPath = fs::path(path).replace_extension(".json").string();
        struct stat sidecar {};
        found.committed = ::lstat(found.sidecarPath.c_str(), &sidecar) == 0 && S_ISREG(sidecar.st_mode);
        return found;
    }
    return {};
}

bool sidecarDescribes(const std::string& sidecarPath, const std::string& takeId, const std::string& digest)
{
    std::ifstream in(sidecarPath, std::ios::binary);
    if (!in)
        return false;
    // With exceptions off, malformed text gives a discarded value, which the object check also
    // rejects.
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object())
        return false;
    const auto id = doc.find("takeId");
    const auto sha = doc.find("sha256");
    // Exact text comparison: a digest "AB" does not match "ab".
    return id != doc.end() && id->is_string() && *id == takeId && sha != doc.end() && sha->is_string()
           && *sha == digest;
}
