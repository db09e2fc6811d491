/*
 * Turns a temporary audio file and its JSON metadata into a stored take: a WAV and a JSON sidecar
 * sharing one base name. finalizeTakeLocally drives the work under a single lock: it checks the
 * metadata, hashes the audio, walks its RIFF chunks and searches the folder for the same take ID.
 * Then it writes the sidecar under a temporary name, puts the audio under its final name and
 * renames the sidecar into place. That rename is the commit point, since the duplicate search
 * starts from sidecars and a WAV alone does not count as a take.
 */
#include "takes/TakeFinalizer.h"

#include "pairing/DesktopIdentity.h"
#include "support/Folders.h"
#include "support/Json.h"
#include "support/Sha256.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{
constexpr size_t kTitleBytes = 120;
constexpr size_t kTakeIdMaxBytes = 128;
constexpr size_t kDigestChars = 64;
constexpr size_t kHashBlock = 1048576;

// ---- metadata fields ------------------------------------------------------------------

[[noreturn]] void wrongType(const char* key, const json& value, const char* wanted)
{
    // Uses the JSON library's own exception class and id for type mismatches, so a handler for the
    // library's errors covers these too.
    throw json::type_error::create(302, std::string("type must be ") + wanted + " for \"" + key + "\", but is "
                                            + value.type_name(),
                                   nullptr);
}

// Only an absent key gives the fallback; a key that is present with any other type, null included,
// throws.
std::string textField(const json& metadata, const char* key, const std::string& fallback)
{
    const auto it = metadata.find(key);
    if (it == metadata.end())
        return fallback;
    if (!it->is_string())
        wrongType(key, *it, "string");
    return it->get<std::string>();
}

/** An integer field as a 64-bit pattern; integral floats are taken as their integer value. */
uint64_t integerBits(const json& metadata, const char* key, uint64_t fallback)
{
    const auto it = metadata.find(key);
    if (it == metadata.end())
        return fallback;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    // A negative integer keeps its two's-complement bits: -1 becomes 2^64 - 1, which as a
    // sizeBytes matches no real file.
    if (it->is_number_integer())
        return static_cast<uint64_t>(it->get<int64_t>());
    if (it->is_number_float())
    {
        const double value = it->get<double>();
        // Converting an out-of-range float is undefined; such a value is no size or rate.
        if (!std::isfinite(value) || value < -9.2e18 || value > 1.8e19)
            wrongType(key, *it, "an integer");
        // A double of -1 or less has no defined conversion to an unsigned type, so negatives go
        // through int64_t first. Fractions are cut: 44100.9 gives 44100.
        return value < 0 ? static_cast<uint64_t>(static_cast<int64_t>(value)) : static_cast<uint64_t>(value);
    }
    wrongType(key, *it, "number");
}

// Uses its own stack instead of recursion, so deep input cannot exhaust the call stack. The root
// is level 1 and scalars count as a level: {"a":[1]} measures 3. The walk stops at the first value
// past the limit, so the result is exact up to 64 and otherwise 65.
size_t nestingDepth(const json& root)
{
    size_t deepest = 0;
    std::vector<std::pair<const json*, size_t>> pending { { &root, 1 } };
    while (!pending.empty())
    {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > kMaxTakeMetadataDepth)
            break;
        if (value->is_structured())
            for (const auto& child : *value)
                pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

// ---- files ------------------------------------------------------------------------------

bool writeAll(int fd, const char* data, size_t length)
{
    // write() may take fewer bytes than offered, so the loop advances by what was accepted; an
    // interrupted call is simply repeated.
    while (length > 0)
    {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The descriptor is closed even when fsync fails, and an error from either one makes the result
// false.
bool syncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// For clean-up on failure paths: a removal error is dropped, so it cannot throw past the result
// that the caller is about to return.
void removeQuietly(const std::string& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

/** Something (any type, a dangling link included) has this name. */
bool nameTaken(const std::string& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // Only "no such file" means the name is free. Other errors throw, because treating an
    // unreadable entry as free could hide a collision.
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("Could not inspect take name", path, ec);
    return fs::exists(status);
}

// True means the text is written, synced and closed. On false a partial file may remain, and both
// callers remove it. O_TRUNC lets a leftover of the same name be reused, while O_NOFOLLOW refuses
// a symbolic link there.
bool writeSidecar(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, text.data(), text.size());
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// The commit goes on only with placed. Both other results end in a refusal, and neither leaves a
// new file under the final name.
enum class PlaceResult
{
    placed,
    exists,
    failed,
};

/** Copies src into a new file at dst, never replacing anything; the copy is on disk when this returns. */
PlaceResult copyExclusive(const std::string& src, const std::string& dst)
{
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return PlaceResult::failed;
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
    {
        // errno is read before close(), which may overwrite it.
        const bool exists = errno == EEXIST;
        ::close(in);
        return exists ? PlaceResult::exists : PlaceResult::failed;
    }
    std::vector<char> block(kHashBlock);
    bool ok = true;
    while (ok)
    {
        const ssize_t n = ::read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // Zero is the end of the file; a negative count is a read error and voids the copy.
            ok = n == 0;
            break;
        }
        ok = writeAll(out, block.data(), static_cast<size_t>(n));
    }
    ok = ok && ::fsync(out) == 0;
    // close() stands on the left so that it runs even when the copy has already failed; an error
    // it reports also voids the copy.
    ok = ::close(out) == 0 && ok;
    ::close(in);
    if (!ok)
    {
        removeQuietly(dst); // only ever the file made here
        return PlaceResult::failed;
    }
    return PlaceResult::placed;
}

/** rename() that never replaces what the new name already names. */
int renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these two codes suggest that the flag is not supported. Any other error, EEXIST
    // included, is the real answer and reaches the caller with errno intact.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system that cannot refuse by itself: under the commit lock nothing else gives
    // this folder's take names, and this one ends in a fresh UUID.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
    {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

/** The audio copied into place where the file system has no links. The copy is made under a
    temporary name beside the WAV ("<name>.wav.tmp") and renamed once it is whole and on disk,
    so the final name only ever holds a whole file. Before that the sidecar's temporary moves
    beside it too ("<name>.json.tmp", and sidecarTemp names it from then on): an engine that
    starts after a crash knows by that name that "<name>.wav" is its own and was never
    committed (removeTakeLeftovers). */
PlaceResult copyIntoPlace(const std::string& audioPath, const std::string& wavPath, std::string& sidecarTemp,
                          const std::string& sidecar)
{
    // wavPath must end in ".wav". From "/r/a.wav" come "/r/a.json.tmp" for the sidecar and
    // "/r/a.wav.tmp" for the audio.
    const std::string name = wavPath.substr(0, wavPath.size() - std::string_view(".wav").size());
    const std::string besideSidecar = name + ".json.tmp";
    if (!writeSidecar(besideSidecar, sidecar))
    {
        removeQuietly(besideSidecar);
        return PlaceResult::failed;
    }
    // The old temporary goes only after the new one is on disk. sidecarTemp is updated before the
    // copy starts, so that the caller cleans up the right file if a later step fails.
    removeQuietly(sidecarTemp);
    sidecarTemp = besideSidecar;

    const std::string copyTemp = wavPath + ".tmp";
    if (copyExclusive(audioPath, copyTemp) != PlaceResult::placed)
        return PlaceResult::failed; // a name of its own, which only a leftover could hold
    if (renameWithoutReplacing(copyTemp, wavPath) == 0)
        return PlaceResult::placed;
    // Kept before the clean-up, which may change errno.
    const bool exists = errno == EEXIST;
    removeQuietly(copyTemp);
    return exists ? PlaceResult::exists : PlaceResult::failed;
}

/** Puts the verified audio under its final name without replacing anything there. A hard
    link in the same folder makes the complete file appear at once; where the file system has
    no links the audio is copied (copyIntoPlace, which may move the sidecar's temporary). */
PlaceResult placeAudio(const std::string& audioPath, const std::string& wavPath, std::string& sidecarTemp,
                       const std::string& sidecar)
{
    // A link gives the existing data a second name, so the data must be on disk before the final
    // name can appear.
    if (!syncPath(audioPath, O_RDONLY))
        return PlaceResult::failed;
    if (::link(audioPath.c_str(), wavPath.c_str()) == 0)
        return PlaceResult::placed;
    switch (errno)
    {
        case EEXIST:
            return PlaceResult::exists;
        // With these codes this pair of paths cannot be linked, for example because they lie on
        // different file systems, but a copy can still succeed. Other errors end the attempt.
        case EXDEV:
        case EPERM:
        case EMLINK:
        case ENOTSUP:
        case ENOSYS:
            return copyIntoPlace(audioPath, wavPath, sidecarTemp, sidecar);
        default:
            return PlaceResult::failed;
    }
}

// ---- duplicates ----------------------------------------------------------------------------

struct DuplicateOutcome
{
    // sameAudio and wavPath mean something only when found is true.
    bool found = false;
    bool sameAudio = false;
    std::string wavPath;
};

std::optional<json> readSidecar(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Parsing without exceptions turns a broken file into a discarded value, so one bad .json in
    // the folder cannot abort the whole search.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded())
        return std::nullopt;
    return doc;
}

// Reads the folder's .json files one by one until a sidecar holds this take ID and its WAV still
// exists, so the cost grows with the number of takes. The answer stays valid for the caller
// because it holds the commit lock. A folder that cannot be listed throws.
DuplicateOutcome findStoredTake(const std::string& folder, const std::string& takeId, const std::string& digest)
{
    DuplicateOutcome outcome;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const fs::path& path = entry.path();
        if (path.extension() != ".json")
            continue;
        std::error_code ec;
        if (!entry.is_regular_file(ec))
            continue;
        const auto doc = readSidecar(path);
        if (!doc || !doc->is_object())
            continue; // not a sidecar: some other file in the folder
        const auto id = doc->find("takeId");
        if (id == doc->end() || !id->is_string() || id->get_ref<const std::string&>() != takeId)
            continue;
        fs::path wav = path;
        wav.replace_extension(".wav");
        if (!fs::exists(wav, ec))
            continue; // its audio was deleted: the take is gone
        // A sidecar without "sha256" still claims its take ID: the stored digest stays empty,
        // never equals the 64-character one, and the new take is refused as different audio. A
        // digest that is not a string makes the entry be skipped instead.
        const auto sha = doc->find("sha256");
        std::string storedDigest;
        if (sha != doc->end())
        {
            if (!sha->is_string())
                continue;
            storedDigest = sha->get<std::string>();
        }
        outcome.found = true;
        outcome.sameAudio = storedDigest == digest;
        outcome.wavPath = wav.string();
        return outcome;
    }
    return outcome;
}

// Adds a slash only where one is needed; an empty folder gives the bare leaf, a path relative to
// the working directory.
std::string joinPath(const std::string& folder, const std::string& leaf)
{
    if (folder.empty() || folder.back() == '/')
        return folder + leaf;
    return folder + "/" + leaf;
}

TakeCommitResult refused(const char* message)
{
    return { false, message, {} };
}
} // namespace

// The local static is built once, on first use, even with several threads. The mutex is not
// recursive, so a thread that holds it must not call finalizeTakeLocally.
std::mutex& commitMutex()
{
    static std::mutex mutex;
    return mutex;
}

// ---- file names, sidecar, WAV rules, digest ----------------------------------------------------

namespace take_files
{
// Works on bytes, not characters: "Verse #2" becomes "Verse__2", and a two-byte UTF-8 letter
// becomes two underscores. Cutting at 120 bytes may split such a letter, which does no harm
// because its remaining bytes are replaced as well.
std::string titlePart(std::string_view title)
{
    std::string part(title.substr(0, std::min(title.size(), kTitleBytes)));
    for (char& c : part)
    {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
                          || u == '-';
        if (!keep)
            c = '_';
    }
    return part.empty() ? std::string("take") : part;
}

// isStoredTakeName in TakeLeftovers.cpp matches this layout with a regular expression, so the two
// must change together; otherwise the sweep no longer recognises the engine's own files.
std::string baseNameStem(const std::tm& localTime, std::string_view title, int32_t sampleRate, uint16_t bitDepth,
                         uint16_t channels)
{
    char stamp[64];
    const size_t length = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &localTime);
    std::string name(stamp, length);
    name += "_" + titlePart(title);
    name += "_" + std::to_string(sampleRate) + "Hz_";
    name += std::to_string(bitDepth) + "bit";
    // Any count but 2 is labelled mono. The name is built before the WAV check, but that check
    // refuses counts other than 1 and 2, so no stored take gets a wrong label.
    name += channels == 2 ? "_stereo" : "_mono";
    return name;
}

std::string sidecarText(const json& metadata)
{
    return qvjson::indented(metadata);
}

namespace
{
// Builds the value from single bytes, so the result depends on neither the machine's byte order
// nor the pointer's alignment.
uint16_t le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// an int. The bytes 80 BB 00 00 give 0xBB80, which is 48000.
uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
           | (static_cast<uint32_t>(p[3]) << 24);
}
} // namespace

// Walks the chunks from offset 12 until the first data chunk, which decides the result. Sizes are
// added as 64-bit values, so a 32-bit size from the file cannot wrap the bounds checks. The
// 44-byte minimum is the 12-byte header, a 24-byte format chunk and an 8-byte data header.
bool isAcceptedWav(const ByteReader& read, uint64_t fileSize, const AudioFormat& format)
{
    const bool supportedMeta = (format.bitDepth == 16 || format.bitDepth == 24 || format.bitDepth == 32)
                               && format.sampleRate >= 8000 && format.sampleRate <= 384000
                               && (format.channels == 1 || format.channels == 2);
    if (!supportedMeta || fileSize < 44)
        return false;

    unsigned char head[12];
    if (!read(0, head, sizeof(head)) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    // The RIFF size leaves out the first 8 bytes of the file. It may not reach past the end, but
    // extra bytes after it are accepted.
    if (uint64_t(le32(head + 4)) + 8 > fileSize)
        return false;

    const bool isFloat = format.codec == "pcm_f32le";
    const uint64_t frameBytes = uint64_t(format.bitDepth / 8) * format.channels;
    bool fmtSeen = false;
    uint64_t p = 12;
    while (true)
    {
        if (p + 8 > fileSize)
            return false;
        unsigned char chunk[8];
        if (!read(p, chunk, sizeof(chunk)))
            return false;
        const uint64_t size = le32(chunk + 4);
        const uint64_t dataStart = p + 8;
        if (dataStart + size > fileSize)
            return false;

        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (size < 16)
                return false;
            unsigned char fmt[16];
            if (!read(dataStart, fmt, sizeof(fmt)))
                return false;
            const uint16_t tag = le16(fmt);
            const uint16_t channels = le16(fmt + 2);
            const uint32_t sampleRate = le32(fmt + 4);
            const uint32_t byteRate = le32(fmt + 8);
            const uint16_t blockAlign = le16(fmt + 12);
            const uint16_t bits = le16(fmt + 14);
            if (tag != (isFloat ? 3 : 1))
                return false;
            if (isFloat && bits != 32)
                return false;
            if (channels != format.channels || int64_t(sampleRate) != format.sampleRate || bits != format.bitDepth)
                return false;
            // For 24-bit stereo at 48000 Hz a frame is 3 * 2 = 6 bytes, so the byte rate must be
            // 288000.
            if (blockAlign != frameBytes || uint64_t(byteRate) != uint64_t(blockAlign) * sampleRate)
                return false;
            fmtSeen = true;
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            // The format chunk must come before the data. With 6-byte frames 288000 bytes pass,
            // while 288001 or 0 bytes are refused.
            return fmtSeen && size != 0 && size % frameBytes == 0;
        }
        // Chunks start at even offsets, so an odd size is followed by one pad byte: at p = 100 a
        // size of 5 leads to 114. Each step moves at least 8 bytes, so the loop ends.
        p = dataStart + size + (size & 1);
    }
}

bool isAcceptedWavFile(const std::string& path, const AudioFormat& format)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // A directory, pipe or device is turned away here, as st_size and pread are relied on below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(fd);
        return false;
    }

    // A file can be nothing but tiny chunks; read through a window rather than a call per chunk.
    std::vector<unsigned char> window(65536);
    uint64_t windowStart = 0;
    size_t windowLength = 0;
    const ByteReader read = [&](uint64_t offset, void* out, size_t length) {
        // A request outside the window refills it from that offset. The parser asks for at most 16
        // bytes, so a request always fits the 64 KiB buffer.
        if (offset < windowStart || offset + length > windowStart + windowLength)
        {
            windowStart = offset;
            windowLength = 0;
            while (windowLength < window.size())
            {
                const ssize_t n = ::pread(fd, window.data() + windowLength, window.size() - windowLength,
                                          static_cast<off_t>(windowStart + windowLength));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                windowLength += static_cast<size_t>(n);
            }
            // Near the end of the file the window is short, which matters only if it does not
            // cover this request.
            if (offset + length > windowStart + windowLength)
                return false;
        }
        std::memcpy(out, window.data() + (offset - windowStart), length);
        return true;
    };
    const bool accepted = isAcceptedWav(read, static_cast<uint64_t>(st.st_size), format);
    ::close(fd);
    return accepted;
}

int32_t durationMsOf(const json& metadata)
{
    const auto it = metadata.find("durationMs");
    if (it == metadata.end())
        return 0;
    if (it->is_number_integer())
        return static_cast<int32_t>(static_cast<uint32_t>(it->get<uint64_t>()));
    if (it->is_number_float())
    {
        const double value = it->get<double>();
        // The open bounds admit every double that truncates into int32_t: 2147483647.9 still gives
        // 2147483647. Anything outside, NaN and infinity included, gives 0.
        if (std::isfinite(value) && value > -2147483649.0 && value < 2147483648.0)
            return static_cast<int32_t>(value);
    }
    return 0;
}

// An empty file still yields a digest, so an empty string means only that opening or reading
// failed.
std::string sha256OfFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 hash;
    std::vector<char> block(kHashBlock);
    while (true)
    {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return {};
        }
        if (n == 0)
            break;
        hash.update(block.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return hash.finalHex();
}
} // namespace take_files

// ---- the commit -----------------------------------------------------------------------------

TakeCommitResult finalizeTakeLocally(const json& metadata, const std::string& audioPath, const std::string& recordingsDir)
{
    // Held until return, so no other commit in this process can change the folder between the
    // duplicate search, the choice of name and the final rename.
    std::lock_guard<std::mutex> lock(commitMutex());

    if (!metadata.is_object())
        throw json::type_error::create(306, std::string("take metadata must be an object, but is ")
                                                + metadata.type_name(),
                                       nullptr);
    // Must come before sidecarText, whose indentation grows with the depth.
    if (nestingDepth(metadata) > kMaxTakeMetadataDepth)
        throw json::out_of_range::create(406, "take metadata is nested too deeply", nullptr);

    // A wrong type throws here, before the audio file is touched, so the file stays with the
    // caller.
    const std::string title = textField(metadata, "title", "Unknown_Take");
    const std::string digest = textField(metadata, "sha256", "");
    take_files::AudioFormat format;
    format.codec = textField(metadata, "codec", "");
    format.sampleRate = static_cast<int32_t>(static_cast<uint32_t>(integerBits(metadata, "sampleRate", 48000)));
    format.bitDepth = static_cast<uint16_t>(integerBits(metadata, "bitDepth", 16));
    format.channels = static_cast<uint16_t>(integerBits(metadata, "channels", 1));
    const std::string takeId = textField(metadata, "takeId", "");

    // Identity and size.
    bool identityOk = !takeId.empty() && takeId.size() <= kTakeIdMaxBytes && digest.size() == kDigestChars;
    // The file size is read only for a well-formed identity, and a missing audio file throws
    // there. An absent "sizeBytes" counts as 0.
    if (identityOk)
    {
        const uint64_t sizeBytes = integerBits(metadata, "sizeBytes", 0);
        identityOk = sizeBytes == fs::file_size(audioPath);
    }
    if (!identityOk)
    {
        // This form of remove throws on failure, unlike removeQuietly, so a rejected file that
        // cannot be deleted surfaces as an exception.
        fs::remove(audioPath);
        return refused("Invalid take identity, size or digest");
    }

    // Name from the local time, the title and the format.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    const std::string stem =
        take_files::baseNameStem(local, title, format.sampleRate, format.bitDepth, format.channels);
    std::string name = stem;
    // Probes the name without its UUID, which is added later: if "<stem>.wav" exists, the take
    // becomes "<stem>_2_<uuid>".
    for (int n = 2; nameTaken(joinPath(recordingsDir, name + ".wav")); ++n)
        name = stem + "_" + std::to_string(n);

    // Compared as text, so letter case counts. An unreadable file hashes to an empty string, which
    // cannot match the 64 characters required above.
    if (take_files::sha256OfFile(audioPath) != digest)
    {
        fs::remove(audioPath);
        return refused("SHA-256 mismatch");
    }

    if (!take_files::isAcceptedWavFile(audioPath, format))
    {
        fs::remove(audioPath);
        return refused("Unsupported WAV format");
    }

    // Searched only after the audio is verified, so a repeated transfer is answered with
    // "already_received" only when its own bytes match the digest.
    const DuplicateOutcome stored = findStoredTake(recordingsDir, takeId, digest);
    if (stored.found)
    {
        fs::remove(audioPath);
        if (!stored.sameAudio)
            return refused("Take ID already belongs to different audio");
        return { true, "already_received", stored.wavPath };
    }

    name += "_" + generateUUID();
    const std::string wavPath = joinPath(recordingsDir, name + ".wav");
    const std::string sidecarPath = joinPath(recordingsDir, name + ".json");
    // Sits beside the audio. If the audio can be linked into the folder, this file can be renamed
    // into it too; otherwise copyIntoPlace moves it.
    std::string tempSidecarPath = audioPath + ".json.tmp";
    const std::string sidecar = take_files::sidecarText(metadata);

    if (!writeSidecar(tempSidecarPath, sidecar))
    {
        removeQuietly(tempSidecarPath);
        removeQuietly(audioPath);
        return refused("Could not save take metadata");
    }

    // The WAV file is complete and on disk before its sidecar can appear.
    const PlaceResult placed = placeAudio(audioPath, wavPath, tempSidecarPath, sidecar);
    // Flushing the folder makes the WAV's name durable before the sidecar's. The WAV is removed
    // only if it was placed here; after "exists" that name belongs to another file.
    if (placed != PlaceResult::placed || !flushFolder(recordingsDir))
    {
        if (placed == PlaceResult::placed)
            removeQuietly(wavPath);
        removeQuietly(audioPath);
        removeQuietly(tempSidecarPath);
        return refused("Could not finalize file");
    }

    // From here on the take counts as stored. If the rename fails, the WAV is withdrawn but the
    // temporary audio is kept.
    if (::rename(tempSidecarPath.c_str(), sidecarPath.c_str()) != 0)
    {
        removeQuietly(wavPath);
        removeQuietly(tempSidecarPath);
        return refused("Could not commit take metadata");
    }
    if (!flushFolder(recordingsDir))
    {
        // Not known to be on disk: the take is not reported as received.
        removeQuietly(sidecarPath);
        removeQuietly(wavPath);
        return refused("Could not commit take metadata");
    }

    // After a link this is just a second name for the stored data, so removing it leaves the WAV
    // whole.
    removeQuietly(audioPath);
    return { true, "received", wavPath };
}
