#pragma once

// WAV files for test and benchmark takes, written byte by byte: the 44-byte canonical
// header of a 48 kHz mono 16-bit PCM file, and whole 32-bit float files whose samples are
// stored exactly as given (NaN and infinity included, which no encoder need keep).

#include <cstdint>
#include <cstring>
#include <string>

/** The canonical 44-byte header (a 16-byte fmt chunk, data at byte 44), padded out with
    `extra` zero bytes for the samples. */
inline std::string canonicalWavHeader(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t rate,
                                      std::uint16_t bitsPerSample, std::uint32_t dataBytes, std::size_t extra = 0)
{
    const std::uint16_t frameBytes = static_cast<std::uint16_t>(channels * (bitsPerSample / 8));
    std::string out(44 + extra, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&out[at], &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&out[at], &v, 2); };
    std::memcpy(&out[0], "RIFF", 4);
    put32(4, dataBytes + 36);
    std::memcpy(&out[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, formatTag); // 1 PCM, 3 IEEE float
    put16(22, channels);
    put32(24, rate);                // frames per second
    put32(28, rate * frameBytes);   // bytes per second
    put16(32, frameBytes);          // bytes per frame
    put16(34, bitsPerSample);
    std::memcpy(&out[36], "data", 4);
    put32(40, dataBytes);
    return out;
}

inline std::string pcm16Mono48kWavHeader(std::uint32_t dataBytes)
{
    return canonicalWavHeader(1, 1, 48000, 16, dataBytes);
}

/** A 32-bit float WAV (format tag 3, a 16-byte fmt chunk, data at byte 44) of frames x
    channels at rate; sampleAt(channel, frame) gives each sample. Little-endian host. */
template <typename SampleAt>
std::string float32WavBytes(std::uint16_t channels, std::uint32_t rate, std::uint32_t frames, SampleAt sampleAt)
{
    const std::uint32_t frameBytes = 4u * channels;
    const std::uint32_t dataBytes = frames * frameBytes;
    std::string out = canonicalWavHeader(3, channels, rate, 32, dataBytes, dataBytes);
    std::size_t at = 44;
    for (std::uint32_t k = 0; k < frames; ++k)
        for (std::uint16_t c = 0; c < channels; ++c, at += 4)
        {
            const float v = sampleAt(static_cast<int>(c), static_cast<int>(k));
            std::memcpy(&out[at], &v, 4);
        }
    return out;
}
