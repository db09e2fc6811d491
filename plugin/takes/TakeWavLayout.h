#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

/** Where a take's WAV file keeps what plays: its format chunk and its audio data, found by
    walking the file's chunk table.

    The walk reads the RIFF (or RF64) header, the 8-byte header of each chunk and the format
    chunk's few bytes; it never reads or holds any other chunk. Everything that is neither the
    format nor the data chunk is metadata (cue points, loops, instrument, LIST, broadcast
    extension, padding): a file whose metadata chunks declare more than maximumMetadataBytes
    in all, or that holds more than maximumChunks chunks, is not a take but a hostile or
    broken file and is refused without being read further. So is a file with no format chunk
    before its data, a format chunk shorter than a PCM format or longer than
    maximumFormatBytes, or a second format or data chunk. */
class TakeWavLayout
{
public:
    /** Far above the few kilobytes any recorder writes; the whole metadata of a take, chunk
        headers included. */
    static constexpr int64_t maximumMetadataBytes = 4 * 1024 * 1024;
    static constexpr int maximumChunks = 1024;
    /** WAVE_FORMAT_EXTENSIBLE's 40 bytes with room to spare. */
    static constexpr uint32_t maximumFormatBytes = 1024;
    static constexpr uint32_t minimumFormatBytes = 16;

    bool rf64 = false;
    /** The format chunk's content as stored. */
    juce::MemoryBlock format;
    /** Where the first byte of audio is in the file. */
    int64_t dataOffset = 0;
    /** The data chunk's declared length (an RF64 file's from its ds64 chunk); it may run past
        the end of the file. */
    int64_t dataBytes = 0;
    /** What the metadata chunks declare in all, headers included. */
    int64_t metadataBytes = 0;

    /** The layout of the WAV file that `stream` holds from its current position, or nothing
        when it is no WAV file or is refused as above. */
    static std::optional<TakeWavLayout> read(juce::InputStream& stream);
};
