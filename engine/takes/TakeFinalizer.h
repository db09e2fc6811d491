#pragma once

// The one road into the recordings folder: every take, uploaded or received over a
// Remote Session, is verified, named and committed here with its sidecar.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

/** The outcome of one commit. */
struct TakeCommitResult
{
    bool ok = false;       // stored, newly or before
    std::string message;   // "received", "already_received" or a failure sentence
    std::string savedPath; // the stored WAV file on success, empty on failure
};

/** The process-wide take-commit lock; every commit holds it from start to end. */
std::mutex& commitMutex();

/** The deepest nesting of arrays and objects take metadata may have. Real metadata nests three
    or four levels. The sidecar is written with 4 spaces per level, so deep nesting would
    multiply a small document into gigabytes of indentation; and copying, walking or writing a
    value recurses once per level, so metadata from outside is measured on its text
    (qvjson::nestsDeeperThan) before it is parsed. */
inline constexpr size_t kMaxTakeMetadataDepth = 64;

/** Verifies the temporary audio file against the metadata and stores the take in
    recordingsDir as a WAV file and its sidecar. The temporary file is consumed on every
    returned outcome except "Could not commit take metadata". Throws a JSON error for
    metadata that is not an object or holds a value of the wrong type, and a file-system
    error when the audio file is missing or the folder cannot be listed. */
TakeCommitResult finalizeTakeLocally(const nlohmann::json& metadata, const std::string& audioPath,
                                     const std::string& recordingsDir);

namespace take_files
{
/** What the metadata says about the audio, with the defaults for absent keys. */
struct AudioFormat
{
    std::string codec;
    int32_t sampleRate = 48000;
    uint16_t bitDepth = 16;
    uint16_t channels = 1;
};

/** The take listener's and the file name's title: at most 120 bytes, every byte that is not
    an ASCII letter, digit, '_' or '-' replaced by '_', "take" when nothing is left. The
    result never holds a path separator or a dot. */
std::string titlePart(std::string_view title);

/** The base name without collision number and UUID, e.g.
    "2025-03-07_14-05-09_Verse_2__48000Hz_24bit_mono". */
std::string baseNameStem(const std::tm& localTime, std::string_view title, int32_t sampleRate, uint16_t bitDepth,
                         uint16_t channels);

/** The sidecar's exact text: keys sorted at every level, 4-space indentation, UTF-8, no final newline. */
std::string sidecarText(const nlohmann::json& metadata);

/** Reads `length` bytes at `offset` into `out`; false when they cannot all be read. */
using ByteReader = std::function<bool(uint64_t offset, void* out, size_t length)>;

/** The WAV rules: a plain PCM (or, with codec "pcm_f32le", IEEE float) RIFF/WAVE file whose
    format chunk agrees with the metadata and whose first data chunk holds whole frames. */
bool isAcceptedWav(const ByteReader& read, uint64_t fileSize, const AudioFormat& format);
bool isAcceptedWavFile(const std::string& path, const AudioFormat& format);

/** The metadata's "durationMs" for the take listener; 0 when absent or not a number. The
    take is stored by then, so a stray value must not turn its success into a failure. */
int32_t durationMsOf(const nlohmann::json& metadata);

/** SHA-256 of a whole file read in 1 MiB blocks; empty when the file cannot be read. */
std::string sha256OfFile(const std::string& path);
} // namespace take_files
