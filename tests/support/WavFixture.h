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

/** One RIFF chunk: its id, a declared length (the content's own unless given) and its
    content, with the pad byte an odd length takes. A declared length beyond the content is
    a chunk that claims more than the file holds. */
inline std::string wavChunk(const char* id, const std::string& content, std::int64_t declared = -1)
{
    const auto length = static_cast<std::uint32_t>(declared < 0 ? static_cast<std::int64_t>(content.size()) : declared);
    std::string out(id, 4);
    out.append(reinterpret_cast<const char*>(&length), 4);
    out += content;
    if (declared < 0 && content.size() % 2 != 0)
        out += '\0';
    return out;
}

/** The content of a fmt chunk (16 bytes, or more with an extension after it). */
inline std::string wavFormat(std::uint16_t formatTag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bitsPerSample,
                             const std::string& extension = {})
{
    const auto frameBytes = static_cast<std::uint16_t>(channels * (bitsPerSample / 8));
    const std::uint32_t byteRate = rate * frameBytes;
    std::string out(16, '\0');
    std::memcpy(&out[0], &formatTag, 2);
    std::memcpy(&out[2], &channels, 2);
    std::memcpy(&out[4], &rate, 4);
    std::memcpy(&out[8], &byteRate, 4);
    std::memcpy(&out[12], &frameBytes, 2);
    std::memcpy(&out[14], &bitsPerSample, 2);
    return out + extension;
}

/** The 24-byte extension of a WAVE_FORMAT_EXTENSIBLE fmt chunk: valid bits, channel mask
    and the sub-format GUID of PCM (formatTag 1) or IEEE float (3). */
inline std::string wavExtensible(std::uint16_t validBits, std::uint32_t channelMask, std::uint16_t subFormat)
{
    std::string out(24, '\0');
    const std::uint16_t extraBytes = 22;
    std::memcpy(&out[0], &extraBytes, 2);
    std::memcpy(&out[2], &validBits, 2);
    std::memcpy(&out[4], &channelMask, 4);
    const std::uint32_t data1 = subFormat;
    std::memcpy(&out[8], &data1, 4);
    const unsigned char rest[] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71 };
    std::memcpy(&out[12], rest, sizeof rest);
    return out;
}

/** A RIFF/WAVE file of the given chunks, its RIFF size counting them all. */
inline std::string riffWav(const std::string& chunks)
{
    const auto size = static_cast<std::uint32_t>(4 + chunks.size());
    std::string out("RIFF", 4);
    out.append(reinterpret_cast<const char*>(&size), 4);
    return out + "WAVE" + chunks;
}
