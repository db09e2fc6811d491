/*
 * Presents a take's audio as a complete WAV stream without rewriting the file. The constructor
 * builds a fresh header in memory from the layout; read() serves that header first and then the
 * audio bytes from the source at dataOffset. One position covers both parts, and the source is
 * repositioned for each audio read, so its own position carries no meaning between calls.
 */
#include "takes/PlayableWavStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace
{
void append(juce::MemoryOutputStream& out, const char* id)
{
    out.write(id, 4);
}
} // namespace

PlayableWavStream::PlayableWavStream(std::unique_ptr<juce::InputStream> file, const TakeWavLayout& layout)
    : source(std::move(file)), dataOffset(layout.dataOffset)
{
    const auto formatBytes = static_cast<int64_t>(layout.format.getSize());
    const int64_t formatPad = formatBytes & 1;
    const int64_t dataPad = layout.dataBytes & 1;
    const int64_t ds64Bytes = layout.rf64 ? 8 + 28 : 0;
    // Counts what follows the size field: a 16-byte format and 1000 data bytes give 4 + 8 + 16 + 8
    // + 1000 = 1036. Chunks are padded to an even length, and the pad is not part of a chunk's own
    // size.
    const int64_t riffBytes = 4 + ds64Bytes + 8 + formatBytes + formatPad + 8 + layout.dataBytes + dataPad;

    juce::MemoryOutputStream out(header, false);
    if (layout.rf64)
    {
        append(out, "RF64");
        // In RF64 the 32-bit size fields hold 0xFFFFFFFF, and the real 64-bit sizes stand in the
        // ds64 chunk.
        out.writeInt(-1);
        append(out, "WAVE");
        append(out, "ds64");
        out.writeInt(28);
        out.writeInt64(riffBytes);
        out.writeInt64(layout.dataBytes);
        out.writeInt64(0);  // sample count: readers take it from the data length
        out.writeInt(0);    // no table of other chunk sizes
    }
    else
    {
        append(out, "RIFF");
        out.writeInt(static_cast<int>(static_cast<uint32_t>(std::min<int64_t>(riffBytes, std::numeric_limits<uint32_t>::max()))));
        append(out, "WAVE");
    }
    append(out, "fmt ");
    out.writeInt(static_cast<int>(formatBytes));
    out.write(layout.format.getData(), layout.format.getSize());
    if (formatPad != 0)
        out.writeByte(0);
    append(out, "data");
    out.writeInt(layout.rf64 ? -1 : static_cast<int>(static_cast<uint32_t>(layout.dataBytes)));
    // Flushing trims the memory block to the bytes written; its size is used as the header length
    // from here on.
    out.flush();

    // The layout may promise more audio than the file holds, so the length is capped by what lies
    // after dataOffset, and is 0 when the offset is past the end.
    const int64_t inFile = std::max<int64_t>(0, source->getTotalLength() - dataOffset);
    audioBytes = std::min(layout.dataBytes, inFile);
}

juce::int64 PlayableWavStream::getTotalLength()
{
    return static_cast<int64_t>(header.getSize()) + audioBytes;
}

bool PlayableWavStream::isExhausted()
{
    return position >= getTotalLength();
}

int PlayableWavStream::read(void* destination, int maxBytesToRead)
{
    if (destination == nullptr || maxBytesToRead <= 0)
        return 0;
    auto* out = static_cast<char*>(destination);
    int done = 0;
    const auto headerBytes = static_cast<int64_t>(header.getSize());
    if (position < headerBytes)
    {
        const int fromHeader = static_cast<int>(std::min<int64_t>(headerBytes - position, maxBytesToRead));
        std::memcpy(out, static_cast<const char*>(header.getData()) + position, static_cast<size_t>(fromHeader));
        done = fromHeader;
        position += fromHeader;
    }
    // With a 44-byte header, 100 bytes asked at position 40 take 4 from the header and 96 from the
    // start of the audio. At the end left is 0 and the source is not touched.
    const int64_t left = headerBytes + audioBytes - position;
    const int wanted = static_cast<int>(std::min<int64_t>(maxBytesToRead - done, left));
    if (wanted > 0 && source->setPosition(dataOffset + position - headerBytes))
    {
        // Only the bytes actually received move the position, so after a short read the next call
        // continues where this one stopped.
        const int got = source->read(out + done, wanted);
        if (got > 0)
        {
            done += got;
            position += got;
        }
    }
    return done;
}

juce::int64 PlayableWavStream::getPosition()
{
    return position;
}

bool PlayableWavStream::setPosition(juce::int64 newPosition)
{
    // A target outside the stream is clamped to its start or end rather than refused.
    position = std::clamp<int64_t>(newPosition, 0, getTotalLength());
    return true;
}
