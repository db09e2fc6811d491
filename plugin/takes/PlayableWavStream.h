#pragma once

#include "takes/TakeWavLayout.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

/** A take's WAV file as a reader should see it: a header of its own holding the file's format
    chunk and a data chunk, followed by the file's audio bytes, read through from the file as
    asked. The file's metadata chunks are not part of it, so a WAV reader that parses every
    chunk it meets parses none of them.

    The header says what the file said: the data chunk's declared length (RF64 sizes in a
    ds64 chunk of its own), so the reader counts the same frames it would count in the file.
    The audio part ends where the declared data or the file ends, whichever comes first, so
    reading past the file's end reads nothing, as in the file. */
class PlayableWavStream : public juce::InputStream
{
public:
    PlayableWavStream(std::unique_ptr<juce::InputStream> file, const TakeWavLayout& layout);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read(void* destination, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition(juce::int64 newPosition) override;

private:
    std::unique_ptr<juce::InputStream> source;
    juce::MemoryBlock header;
    int64_t dataOffset = 0;
    int64_t audioBytes = 0;
    int64_t position = 0;
};
