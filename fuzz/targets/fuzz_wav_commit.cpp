// Arbitrary bytes as a take's audio file, with metadata that names their true size and digest,
// so every input reaches the WAV walk and, when it passes, the commit. Whatever the bytes,
// the folder afterwards holds nothing or exactly one WAV file with its sidecar.

#include "support/Sha256.h"
#include "takes/TakeFinalizer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
const fs::path& folder()
{
    static const fs::path path = [] {
        const char* env = std::getenv("QV_FUZZ_DIR");
        std::string pattern = std::string(env ? env : fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp")
                              + "/qv-fuzz-wav-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        return fs::path(made);
    }();
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path audio = folder() / "input.audio.tmp";
    std::ofstream(audio, std::ios::binary | std::ios::trunc) << bytes;

    // Four fixed descriptions, chosen by the input's length.
    static const struct
    {
        int rate, bits, channels;
        const char* codec;
    } formats[] = { { 48000, 16, 1, nullptr }, { 44100, 24, 2, nullptr }, { 48000, 32, 2, "pcm_f32le" },
                    { 8000, 32, 1, nullptr } };
    const auto& f = formats[size % 4];
    nlohmann::json meta = { { "takeId", "fuzz" },         { "title", "Fuzz" },      { "sampleRate", f.rate },
                            { "bitDepth", f.bits },       { "channels", f.channels }, { "sizeBytes", size },
                            { "sha256", sha256Hex(bytes) } };
    if (f.codec != nullptr)
        meta["codec"] = f.codec;

    const TakeCommitResult result = finalizeTakeLocally(meta, audio.string(), folder().string());

    size_t wavs = 0, sidecars = 0, others = 0;
    for (const auto& entry : fs::directory_iterator(folder()))
    {
        const auto ext = entry.path().extension();
        ext == ".wav" ? ++wavs : ext == ".json" ? ++sidecars : ++others;
    }
    const bool stored = result.ok && result.message == "received";
    if (others != 0 || wavs != sidecars || wavs != (stored ? 1u : 0u))
        std::abort();
    if (stored)
    {
        std::ifstream in(result.savedPath, std::ios::binary);
        if (std::string(std::istreambuf_iterator<char>(in), {}) != bytes)
            std::abort();
    }
    for (const auto& entry : fs::directory_iterator(folder()))
        fs::remove(entry.path());
    return 0;
}
