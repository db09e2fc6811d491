#pragma once

// QVLP: one Live Mic datagram. Version 1 carries a 39-byte header, version 2 a header of
// at least 73 bytes with the session generation and the phone's time stamps. All fields
// are little-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvlp
{
constexpr size_t kMinPacketBytes = 39;
constexpr size_t kV2HeaderBytes = 73;
constexpr size_t kTokenBytes = 16;
constexpr uint8_t kFormatInt16 = 0;
constexpr uint8_t kFormatFloat32 = 1;

struct Header
{
    uint8_t version = 0;
    std::string token;          // trailing NUL and space bytes removed
    uint32_t seq = 0;
    uint8_t format = 0;
    size_t payloadOffset = kMinPacketBytes;
    uint64_t generation = 0;    // 0: not checked (always 0 for version 1)
    uint64_t captureTimestampNs = 0;
    uint64_t createdTimestampNs = 0;
    uint64_t sentTimestampNs = 0;
};

/** Reads the header of a datagram. False for a malformed one, with the warning line in
    `warning`. Never reads outside [data, data + length). */
bool parseHeader(const uint8_t* data, size_t length, Header& out, std::string& warning);

/** Decodes a mono payload: format 0 is signed 16-bit (scaled by 1/32768), format 1 is
    32-bit float; a trailing partial sample is ignored. False for any other format. */
bool decodePayload(uint8_t format, const uint8_t* payload, size_t bytes, std::vector<float>& out);
} // namespace qvlp
