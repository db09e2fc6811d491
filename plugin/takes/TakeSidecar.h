#pragma once

#include "takes/TakeRecord.h"

#include <cstdint>
#include <vector>

/** Reads a take's JSON sidecar into a Take, as the engine wrote it beside the WAV file.

    Nothing here fails: a sidecar that cannot be read, is too large, is not JSON or not
    a JSON object gives the file-name fall-back; keys of the wrong type convert loosely;
    invalid timeline anchors are skipped one by one. */
class TakeSidecar
{
public:
    /** Sidecars larger than this are not read (listed from the file name). */
    static constexpr int64_t maxBytes = 1 << 20;

    /** Deeper nesting of arrays and objects is not parsed (listed from the file name). */
    static constexpr int maxNesting = 256;

    /** At most this many anchors are taken from "musicTiming". */
    static constexpr size_t maxAnchors = 128;

    /** The record for a sidecar and its WAV file, reading the sidecar from disk. */
    static Take read(const juce::File& sidecar, const juce::File& wav);

    /** The record for sidecar text already read; file fields and times come from the files. */
    static Take fromText(const juce::String& text, const juce::File& sidecar, const juce::File& wav);

    /** The anchors of a "musicTiming" value, for a take of the given format and size. */
    static std::vector<TakeSyncAnchor> readAnchors(const juce::var& musicTiming, int32_t sampleRate, int32_t bitDepth,
                                                   int32_t channels, int64_t sizeBytes);

    /** An ISO 8601 time in milliseconds since 1970 UTC; 0 for anything that is not one. */
    static int64_t parseCreatedAt(const juce::String& text);

    /** The sidecar's text, or empty when it is not a regular file, cannot be read, exceeds
        maxBytes or is not UTF-8. */
    static juce::String readBoundedText(const juce::File& sidecar);

    /** Bytes as text; empty unless they are valid UTF-8 (the framework's text walkers
        trust a multi-byte sequence and would read past the end of a broken one). */
    static juce::String decodeUtf8(const char* bytes, size_t size);

    /** The framework's loose conversions to integers, with fractional numbers truncated
        and held to the type's range (not a number gives 0). */
    static int32_t toInt32(const juce::var& value);
    static int64_t toInt64(const juce::var& value);
};
