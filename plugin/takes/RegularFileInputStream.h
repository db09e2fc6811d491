#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

/** Reads a file that was a regular file when it was opened.

    The path is opened without blocking (O_NONBLOCK) and the open descriptor is checked
    with fstat, so a FIFO, socket or device that only looks like a take never blocks the
    opening thread and is never read. Reads use pread at the stream's own position. */
class RegularFileInputStream : public juce::InputStream
{
public:
    /** The stream of file, or null when it cannot be opened or is not a regular file. */
    static std::unique_ptr<RegularFileInputStream> open(const juce::File& file);

    ~RegularFileInputStream() override;

    RegularFileInputStream(const RegularFileInputStream&) = delete;
    RegularFileInputStream& operator=(const RegularFileInputStream&) = delete;

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read(void* destination, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition(juce::int64 newPosition) override;

private:
    RegularFileInputStream(int descriptor, int64_t bytes);

    int fd = -1;
    int64_t size = 0;
    int64_t position = 0;
};
