#pragma once

// The 44-byte canonical header of a 48 kHz mono 16-bit PCM WAV file, for test and
// benchmark takes.

#include <cstdint>
#include <cstring>
#include <string>

inline std::string pcm16Mono48kWavHeader(std::uint32_t dataBytes)
{
    std::string out(44, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&out[at], &v, 4); };
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(&out[at], &v, 2); };
    std::memcpy(&out[0], "RIFF", 4);
    put32(4, dataBytes + 36);
    std::memcpy(&out[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);     // PCM
    put16(22, 1);     // mono
    put32(24, 48000); // frames per second
    put32(28, 96000); // bytes per second
    put16(32, 2);     // bytes per frame
    put16(34, 16);    // bits per sample
    std::memcpy(&out[36], "data", 4);
    put32(40, dataBytes);
    return out;
}
