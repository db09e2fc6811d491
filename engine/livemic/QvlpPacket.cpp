/*
 * Turns one datagram into a header and then into float samples. parseHeader has to run first: it
 * checks each length before reading and yields the format and payloadOffset that decodePayload's
 * arguments depend on. Values are assembled byte by byte, so neither alignment nor the host's byte
 * order matters.
 */
#include "livemic/QvlpPacket.h"

#include <cstring>

namespace qvlp
{
namespace
{
template <typename T>
T readLE(const uint8_t* p)
{
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    return value;
}
} // namespace

bool parseHeader(const uint8_t* data, size_t length, Header& out, std::string& warning)
{
    if (length < kMinPacketBytes)
    {
        warning = "WARNING: Packet too small (" + std::to_string(length) + " bytes), need 39 min";
        return false;
    }
    if (std::memcmp(data, "QVLP", 4) != 0)
    {
        warning = "WARNING: Invalid packet magic";
        return false;
    }

    // From here on `out` is overwritten, even when a version 2 check below then returns false.
    out = Header {};
    out.version = data[4];
    size_t tokenLength = kTokenBytes;
    // "AB" followed by 14 NUL bytes gives "AB"; sixteen padding bytes give an empty token. A NUL
    // before the last real byte is kept.
    while (tokenLength > 0 && (data[5 + tokenLength - 1] == 0x00 || data[5 + tokenLength - 1] == 0x20))
        --tokenLength;
    out.token.assign(reinterpret_cast<const char*>(data + 5), tokenLength);
    out.seq = readLE<uint32_t>(data + 21);
    out.format = data[38];
    out.payloadOffset = kMinPacketBytes;

    if (out.version >= 2)
    {
        if (length < kV2HeaderBytes)
        {
            warning = "WARNING: QVLP v2 packet too small (" + std::to_string(length) + " bytes)";
            return false;
        }
        const uint16_t headerSize = readLE<uint16_t>(data + 39);
        // A header longer than 73 bytes is accepted and its extra bytes are skipped. A size equal
        // to length means an empty payload.
        if (headerSize < kV2HeaderBytes || headerSize > length)
        {
            warning = "WARNING: Invalid QVLP v2 header size " + std::to_string(headerSize);
            return false;
        }
        out.payloadOffset = headerSize;
        out.generation = readLE<uint64_t>(data + 41);
        out.captureTimestampNs = readLE<uint64_t>(data + 49);
        out.createdTimestampNs = readLE<uint64_t>(data + 57);
        out.sentTimestampNs = readLE<uint64_t>(data + 65);
    }
    return true;
}

bool decodePayload(uint8_t format, const uint8_t* payload, size_t bytes, std::vector<float>& out)
{
    out.clear();
    if (format == kFormatInt16)
    {
        out.resize(bytes / 2);
        // The step through int16_t restores the sign: bytes 00 80 read as 0x8000, become -32768
        // and give -1.0.
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>(static_cast<int16_t>(readLE<uint16_t>(payload + 2 * i))) * (1.0f / 32768.0f);
        return true;
    }
    if (format == kFormatFloat32)
    {
        out.resize(bytes / 4);
        for (size_t i = 0; i < out.size(); ++i)
        {
            const uint32_t bits = readLE<uint32_t>(payload + 4 * i);
            float value;
            std::memcpy(&value, &bits, sizeof value);
            out[i] = value;
        }
        return true;
    }
    return false;
}
} // namespace qvlp
