/*
 * Finds the format and audio data of a WAV stream by hopping from one chunk header to the next.
 * The byte helpers decode little-endian fields from small stack buffers, and readAt seeks before
 * each read, so no step depends on where the last one left the stream. Offsets in the walk count
 * from the entry position until the data offset is shifted at the end. A failed read or broken
 * rule gives nullopt, not a partial layout.
 */
#include "takes/TakeWavLayout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{
uint32_t little32(const uint8_t* p)
{
    // Widened before shifting: a byte of 0x80 or more shifted by 24 would overflow a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16
           | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t little64(const uint8_t* p)
{
    return static_cast<uint64_t>(little32(p)) | static_cast<uint64_t>(little32(p + 4)) << 32;
}

bool named(const uint8_t* p, const char* id)
{
    return std::memcmp(p, id, 4) == 0;
}

/** Reads exactly `bytes` bytes at `at` of the stream. */
bool readAt(juce::InputStream& stream, int64_t at, void* into, int bytes)
{
    return stream.setPosition(at) && stream.read(into, bytes) == bytes;
}
} // namespace

std::optional<TakeWavLayout> TakeWavLayout::read(juce::InputStream& stream)
{
    const int64_t start = stream.getPosition();
    const int64_t total = stream.getTotalLength();
    if (start < 0 || total < start)
        return std::nullopt;
    const int64_t fileEnd = total - start;  // positions below are relative to start

    uint8_t head[12];
    if (! readAt(stream, start, head, sizeof head) || ! named(head + 8, "WAVE"))
        return std::nullopt;

    TakeWavLayout layout;
    int64_t riffEnd = 0;
    int64_t at = 12;
    uint64_t rf64DataBytes = 0;
    if (named(head, "RIFF"))
    {
        // The stored size leaves out the first 8 bytes: 36 means the file ends at 44.
        riffEnd = 8 + static_cast<int64_t>(little32(head + 4));
    }
    else if (named(head, "RF64"))
    {
        // The real sizes live in the ds64 chunk, which comes first.
        layout.rf64 = true;
        uint8_t ds64[8 + 16];
        if (! readAt(stream, start + at, ds64, sizeof ds64) || ! named(ds64, "ds64"))
            return std::nullopt;
        const uint32_t length = little32(ds64 + 4);
        const uint64_t riffBytes = little64(ds64 + 8);
        rf64DataBytes = little64(ds64 + 16);
        // Halving the 64-bit limit leaves room for the offsets, headers and padding added later.
        if (length < 28 || length > maximumFormatBytes || riffBytes > static_cast<uint64_t>(INT64_MAX / 2)
            || rf64DataBytes > static_cast<uint64_t>(INT64_MAX / 2))
            return std::nullopt;
        riffEnd = 8 + static_cast<int64_t>(riffBytes);
        at += 8 + static_cast<int64_t>(length) + (length & 1);
    }
    else
    {
        return std::nullopt;
    }

    bool haveData = false;
    int chunks = 0;
    // Bytes beyond the declared size are ignored, and a declared size of 0 gives an end of 8, so
    // no chunk is visited.
    const int64_t end = std::min(riffEnd, fileEnd);
    while (at + 8 <= end)
    {
        if (++chunks > maximumChunks)
            return std::nullopt;
        uint8_t header[8];
        if (! readAt(stream, start + at, header, sizeof header))
            return std::nullopt;
        const uint32_t length = little32(header + 4);
        // Chunks are padded to even length: 5 bytes of content advance the walk by 14.
        int64_t next = at + 8 + static_cast<int64_t>(length) + (length & 1);

        if (named(header, "fmt "))
        {
            // A non-empty format doubles as the "already seen" mark, which works because empty
            // ones are refused.
            if (layout.format.getSize() > 0 || length < minimumFormatBytes || length > maximumFormatBytes)
                return std::nullopt;
            layout.format.setSize(length);
            if (! readAt(stream, start + at + 8, layout.format.getData(), static_cast<int>(length)))
                return std::nullopt;
        }
        else if (named(header, "data"))
        {
            if (layout.format.getSize() == 0 || haveData)
                return std::nullopt;
            haveData = true;
            layout.dataOffset = at + 8;
            layout.dataBytes = static_cast<int64_t>(length);
            if (layout.rf64)
            {
                layout.dataBytes = static_cast<int64_t>(rf64DataBytes);
                // With a ds64 size of 0, the step still uses the chunk's own 32-bit length.
                if (rf64DataBytes > 0)
                    next = at + 8 + layout.dataBytes + (layout.dataBytes & 1);
            }
        }
        else
        {
            layout.metadataBytes += next - at;
            if (layout.metadataBytes > maximumMetadataBytes)
                return std::nullopt;
        }
        at = next;
    }

    if (! haveData)
        return std::nullopt;
    layout.dataOffset += start;
    return layout;
}
