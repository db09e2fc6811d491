/*
 * Builds one set of appearance flags by letting each source write over the result of the one
 * before. readDesktopAppearance() starts from the portal's values, then applies the settings
 * file's text, then the environment's words. Both text formats end in fieldForKey(), which turns a
 * key into a pointer to the flag to set, so a key that is absent or unknown leaves the earlier
 * source's value standing. The file's text is kept in a process-wide cache under a mutex, but it
 * is parsed again on every call, because the portal's values beneath it may have changed.
 */
#include "DesktopAppearance.h"

#include "DesktopPortal.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace qvplatform
{
namespace
{
// Text that is empty or all whitespace gives an empty string. The casts matter: isspace and
// tolower are undefined for a negative char, which a UTF-8 byte can be.
std::string lowerTrimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::string out = text.substr(begin, end - begin);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

/** 1 for a true word, 0 for a false word, -1 for anything else. */
int parseFlag(const std::string& value)
{
    if (value == "true" || value == "yes" || value == "on" || value == "1")
        return 1;
    if (value == "false" || value == "no" || value == "off" || value == "0")
        return 0;
    return -1;
}

// Expects a key already in lower case, so reduceTransparency in the file arrives as
// reducetransparency. The pointer leads into the caller's appearance and lasts only as long as
// that does.
bool* fieldForKey(const std::string& key, DesktopAppearance& appearance)
{
    if (key == "dark")
        return &appearance.dark;
    if (key == "reducetransparency" || key == "reduce-transparency")
        return &appearance.reduceTransparency;
    if (key == "increasecontrast" || key == "increase-contrast")
        return &appearance.increaseContrast;
    if (key == "reducemotion" || key == "reduce-motion")
        return &appearance.reduceMotion;
    return nullptr;
}

/** The file's text, kept until the file's identity, size or time changes. */
struct FileCache
{
    std::mutex mutex;
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};
    // Moves even when a tool sets the modification time back after writing, so such an edit is
    // still noticed.
    struct timespec changed = {};
    std::string text;
};

FileCache& fileCache()
{
    static FileCache cache;
    return cache;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
} // namespace

std::string desktopAppearanceFilePath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // A relative XDG_CONFIG_HOME counts as unset, and HOME is used instead.
    if (config != nullptr && config[0] == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != 0)
        base = std::string(home) + "/.config";
    if (base.empty())
        return {};
    return base + "/quorvin/appearance.conf";
}

void applyAppearanceFileText(const std::string& text, DesktopAppearance& appearance)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // A comment may follow a value: "dark = yes # night" is cut to "dark = yes ".
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        bool* field = fieldForKey(lowerTrimmed(line.substr(0, equals)), appearance);
        // Trimming also drops the carriage return of a CRLF line. An empty or unknown value gives
        // -1 and leaves the field alone.
        const int flag = parseFlag(lowerTrimmed(line.substr(equals + 1)));
        if (field != nullptr && flag >= 0)
            *field = flag == 1;
    }
}

void applyAppearanceWords(const std::string& words, DesktopAppearance& appearance)
{
    std::string word;
    auto apply = [&appearance](const std::string& raw)
    {
        const std::string w = lowerTrimmed(raw);
        if (w.empty())
            return;
        if (w == "light")
        {
            appearance.dark = false;
            return;
        }
        // "no-reduce-motion" looks up "reduce-motion" and sets it to false.
        const bool negated = w.rfind("no-", 0) == 0;
        if (bool* field = fieldForKey(negated ? w.substr(3) : w, appearance))
            *field = ! negated;
    };
    for (const char c : words)
    {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c)))
        {
            apply(word);
            word.clear();
        }
        else
        {
            word += c;
        }
    }
    // The last word has no separator after it, so the loop has not applied it yet.
    apply(word);
}

DesktopAppearance readDesktopAppearance()
{
    DesktopAppearance appearance;
    const auto portal = currentPortalAppearance();
    appearance.dark = portal.dark;
    appearance.increaseContrast = portal.increaseContrast;
    appearance.reduceMotion = portal.reduceMotion;

    const std::string path = desktopAppearanceFilePath();
    {
        auto& cache = fileCache();
        // Held until the text has been applied, since another caller could otherwise replace it
        // meanwhile.
        const std::lock_guard<std::mutex> lock(cache.mutex);
        struct stat info = {};
        const bool present = ! path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        // While the file stays absent at the same path, the stored identity and times are not
        // compared: they may be left from an earlier file.
        const bool unchanged = present == cache.present && path == cache.path
                               && (! present
                                   || (info.st_dev == cache.device && info.st_ino == cache.inode
                                       && info.st_size == cache.size && sameTime(info.st_mtim, cache.modified)
                                       && sameTime(info.st_ctim, cache.changed)));
        if (! unchanged)
        {
            cache.path = path;
            cache.present = present;
            // Emptied first, so a file that vanished or grew too large leaves no old settings
            // behind.
            cache.text.clear();
            if (present)
            {
                cache.device = info.st_dev;
                cache.inode = info.st_ino;
                cache.size = info.st_size;
                cache.modified = info.st_mtim;
                cache.changed = info.st_ctim;
                // A settings file is a few lines; anything large is not ours and is ignored.
                if (info.st_size <= 64 * 1024)
                {
                    std::ifstream in(path, std::ios::binary);
                    std::ostringstream text;
                    text << in.rdbuf();
                    cache.text = text.str();
                }
            }
        }
        // The file's lines override the portal key by key.
        if (cache.present)
            applyAppearanceFileText(cache.text, appearance);
    }

    // Applied last and word by word, so in "dark,light" the later word wins.
    if (const char* words = std::getenv("QUORVIN_APPEARANCE"))
        applyAppearanceWords(words, appearance);

    return appearance;
}
} // namespace qvplatform
