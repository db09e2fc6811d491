/*
 * Creates, loads and stores the values by which phones know this engine. Ids and tokens draw on
 * secureRandomBytes, which ends the process rather than return without random data. load fills
 * missing fields with new values but writes nothing, so the caller has to call save for them to
 * survive a restart. save writes the text from serialise to a temporary file and renames it over
 * the old one.
 */
#include "pairing/DesktopIdentity.h"

#include "support/Json.h"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

void secureRandomBytes(void* buffer, size_t size)
{
    // RAND_bytes takes an int, so size must not exceed INT_MAX; the callers here ask for 16 bytes.
    if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) != 1)
    {
        // Without a working secure random source no identifier or token may be issued.
        std::fputs("FATAL: secure random source unavailable\n", stderr);
        std::abort();
    }
}

static std::string toHex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i)
    {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

std::string generateUUID()
{
    std::array<unsigned char, 16> b {};
    secureRandomBytes(b.data(), b.size());
    // Only the high half of byte 6 is replaced: 0xab becomes 0x4b, so the third group starts with
    // 4. Byte 8 keeps its low six bits, so the fourth group starts with 8, 9, a or b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    const auto hex = toHex(b.data(), b.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
           + hex.substr(20, 12);
}

std::string generateToken()
{
    std::array<unsigned char, 16> b {};
    secureRandomBytes(b.data(), b.size());
    return toHex(b.data(), b.size());
}

std::string getIsoTime()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    // gmtime_r fills the caller's own struct, whereas gmtime shares a static one between threads.
    gmtime_r(&now, &utc);
    char text[32] {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string localHostName()
{
    char name[256] {};
    if (::gethostname(name, sizeof name) != 0)
        return {};
    // POSIX leaves open whether a name that was cut to fit is terminated.
    name[sizeof name - 1] = '\0';
    return std::string(name);
}

namespace identity_file
{
bool load(const std::string& path, DesktopIdentity& identity, std::string& errorOut)
{
    errorOut.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;

    std::stringstream buffer;
    buffer << in.rdbuf();

    try
    {
        const auto doc = nlohmann::json::parse(buffer.str());
        if (!doc.is_object())
            throw std::runtime_error("identity document is not a JSON object");

        // makeDefault runs only when the key is absent. A value of another type, null included,
        // throws and makes the whole document unusable; an empty string is taken as it stands.
        auto field = [&doc](const char* key, auto makeDefault) -> std::string {
            const auto it = doc.find(key);
            if (it == doc.end())
                return makeDefault();
            if (!it->is_string())
                throw std::runtime_error(std::string("identity key \"") + key + "\" is not a string");
            return it->template get<std::string>();
        };

        // Filled separately so that a throw halfway leaves the caller's identity unchanged.
        DesktopIdentity loaded;
        loaded.desktopId = field("desktopId", [] { return generateUUID(); });
        loaded.desktopName = field("desktopName", [] { return localHostName(); });
        loaded.pairingToken = field("pairingToken", [] { return generateToken(); });
        loaded.createdAt = field("createdAt", [] { return getIsoTime(); });
        identity = loaded;
        return true;
    }
    catch (const std::exception& e)
    {
        errorOut = e.what();
        // An empty errorOut means "no readable file", so a parse failure must never leave it
        // empty.
        if (errorOut.empty())
            errorOut = "unknown exception";
    }
    catch (...)
    {
        errorOut = "unknown exception";
    }
    return false;
}

std::string serialise(const DesktopIdentity& identity)
{
    nlohmann::json doc = nlohmann::json::object();
    doc["createdAt"] = identity.createdAt;
    doc["desktopId"] = identity.desktopId;
    doc["desktopName"] = identity.desktopName;
    doc["pairingToken"] = identity.pairingToken;
    return qvjson::indented(doc);
}

bool save(const std::string& path, const DesktopIdentity& identity)
{
    const std::string text = serialise(identity);
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // In the same folder because rename cannot cross file systems. mkostemp replaces the X's in
    // this string, which then holds the real name.
    std::string tmpl = folder + "/.config.json.XXXXXX";

    // mkstemp creates the file exclusively with mode 0600 and never follows a link.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;

    bool ok = ::fchmod(fd, 0600) == 0;
    size_t written = 0;
    while (ok && written < text.size())
    {
        // write may take fewer bytes than offered, so the next round continues at `written`.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            written += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the expression so that it runs even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), path.c_str()) == 0;
    if (!ok)
    {
        ::unlink(tmpl.c_str());
        return false;
    }

    // Make the rename itself durable.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported, since the new file is already in place.
    if (dirFd >= 0)
    {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
} // namespace identity_file
