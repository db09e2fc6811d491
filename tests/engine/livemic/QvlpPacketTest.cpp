/*
 * Builds QVLP datagrams byte by byte and checks how the parser reads or rejects them. The builder
 * writes each offset by hand, independently of the parser, and tests then shorten or patch its
 * bytes. A failed parse must leave an exact warning text; a good one yields the header fields and
 * the offset where the payload starts.
 */
#include "livemic/QvlpPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

void putLE(Bytes& b, size_t offset, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Versions below 2 have a 39-byte header: magic, version, 16 token bytes from 5, sequence at 21,
// format at 38. Later versions add a header size at 39 and four 8-byte values from 41, ending at
// 41 + 4 * 8 = 73. A longer token is cut to 16 bytes and a shorter one padded with zeros.
Bytes packet(uint8_t version, const std::string& token, uint32_t seq, uint8_t format, size_t payloadBytes,
             uint16_t headerSize = 73)
{
    const size_t head = version >= 2 ? headerSize : 39;
    Bytes b(std::max<size_t>(head, 39) + payloadBytes, 0);
    std::memcpy(b.data(), "QVLP", 4);
    b[4] = version;
    std::memcpy(b.data() + 5, token.data(), std::min<size_t>(16, token.size()));
    putLE(b, 21, seq, 4);
    b[38] = format;
    if (version >= 2 && b.size() >= 73)
    {
        putLE(b, 39, headerSize, 2);
        putLE(b, 41, 0x0102030405060708ull, 8);
        putLE(b, 49, 11, 8);
        putLE(b, 57, 22, 8);
        putLE(b, 65, 33, 8);
    }
    return b;
}

Bytes truncated(Bytes b, size_t length)
{
    b.resize(length);
    return b;
}
} // namespace

TEST(QvlpPacket, MalformedDatagramsAndTheirWarnings)
{
    Bytes badMagic = packet(1, "t", 1, 0, 10);
    badMagic[0] = 'X';
    Bytes headerTooBig = packet(2, "t", 1, 0, 10);
    putLE(headerTooBig, 39, 200, 2);
    // Size is checked before magic, since 38 zero bytes get the size warning. Version 9 is held to
    // the v2 rules. A declared header size must be at least 73 and fit the datagram: 72 fails, and
    // so does 200 in 83 bytes.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        { Bytes(38, 0), "WARNING: Packet too small (38 bytes), need 39 min" },
        { Bytes(), "WARNING: Packet too small (0 bytes), need 39 min" },
        { badMagic, "WARNING: Invalid packet magic" },
        { truncated(packet(2, "t", 1, 0, 0), 72), "WARNING: QVLP v2 packet too small (72 bytes)" },
        { truncated(packet(9, "t", 1, 0, 0), 40), "WARNING: QVLP v2 packet too small (40 bytes)" },
        { packet(2, "t", 1, 0, 10, 72), "WARNING: Invalid QVLP v2 header size 72" },
        { headerTooBig, "WARNING: Invalid QVLP v2 header size 200" },
    };
    for (const auto& [bytes, warning] : cases)
    {
        qvlp::Header header;
        std::string got;
        EXPECT_FALSE(qvlp::parseHeader(bytes.data(), bytes.size(), header, got)) << warning;
        EXPECT_EQ(warning, got);
    }
}

TEST(QvlpPacket, HeaderFields)
{
    struct Case
    {
        Bytes bytes;
        std::string token;
        uint32_t seq;
        uint8_t format;
        size_t payloadOffset;
        uint64_t generation, capture;
    };
    Bytes padded = packet(1, std::string("abc\0 \0  ", 8), 77, 1, 4);
    // Fills the rest of the token field with spaces, so its tail mixes zeros and spaces, all of
    // which must be stripped.
    std::memset(padded.data() + 5 + 8, ' ', 8);
    Bytes inner = packet(1, std::string("a b\0c", 5), 1, 0, 0); // only trailing bytes are removed
    // Version 0 parses like version 1. The version 3 case declares 100 header bytes, so its
    // payload starts at 100 and not at 73.
    const std::vector<Case> cases = {
        { packet(1, "0123456789abcdef0000", 0xDEADBEEF, 0, 1920), "0123456789abcdef", 0xDEADBEEF, 0, 39, 0, 0 },
        { padded, "abc", 77, 1, 39, 0, 0 },
        { inner, std::string("a b\0c", 5), 1, 0, 39, 0, 0 },
        { packet(0, "x", 5, 0, 0), "x", 5, 0, 39, 0, 0 },
        { packet(2, "x", 5, 0, 1920), "x", 5, 0, 73, 0x0102030405060708ull, 11 },
        { packet(3, "x", 5, 1, 8, 100), "x", 5, 1, 100, 0x0102030405060708ull, 11 },
        { packet(2, "", 5, 0, 0), "", 5, 0, 73, 0x0102030405060708ull, 11 },
    };
    for (const auto& c : cases)
    {
        qvlp::Header h;
        std::string warning;
        ASSERT_TRUE(qvlp::parseHeader(c.bytes.data(), c.bytes.size(), h, warning)) << warning;
        EXPECT_EQ(c.token, h.token);
        EXPECT_EQ(c.seq, h.seq);
        EXPECT_EQ(c.format, h.format);
        EXPECT_EQ(c.payloadOffset, h.payloadOffset);
        EXPECT_EQ(c.generation, h.generation);
        EXPECT_EQ(c.capture, h.captureTimestampNs);
        if (h.version >= 2)
        {
            EXPECT_EQ(std::make_pair(uint64_t { 22 }, uint64_t { 33 }),
                      std::make_pair(h.createdTimestampNs, h.sentTimestampNs));
        }
    }
}

TEST(QvlpPacket, Payloads)
{
    // Samples are divided by 32768, so -32768 gives exactly -1 while 32767 stays just under 1; the
    // odd seventh byte is dropped.
    const uint8_t int16[] = { 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x01 }; // -32768, 32767, 16384, partial
    std::vector<float> out;
    ASSERT_TRUE(qvlp::decodePayload(0, int16, sizeof int16, out));
    EXPECT_EQ((std::vector<float> { -1.0f, 32767.0f / 32768.0f, 0.5f }), out);

    const float floats[] = { 0.25f, -1.5f };
    Bytes raw(sizeof floats + 3);
    std::memcpy(raw.data(), floats, sizeof floats);
    ASSERT_TRUE(qvlp::decodePayload(1, raw.data(), raw.size(), out));
    EXPECT_EQ((std::vector<float> { 0.25f, -1.5f }), out);

    // out still holds two floats from the step above, so an empty result shows that decoding
    // replaces old contents.
    ASSERT_TRUE(qvlp::decodePayload(0, int16, 1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(qvlp::decodePayload(2, int16, sizeof int16, out));
}
