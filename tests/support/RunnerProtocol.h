#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace qvtest
{
// What tests/host/plugin-runner and its stand-ins speak: standard input closing (or a line
// "quit") ends the run; one JSON object a line on standard output, flushed; the output as
// interleaved stereo float32; an "onset" line whenever output channel 0 rises to a level
// after a quiet spell.

/** Starts watching standard input on a thread of its own: true once it closed or said "quit". */
inline const std::atomic<bool>& watchForQuit()
{
    static std::atomic<bool> quit { false };
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line))
            if (line == "quit")
                break;
        quit.store(true);
    }).detach();
    return quit;
}

inline void emitLine(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

inline int64_t steadyClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/** The buffer's first two channels (the first twice for a mono buffer), interleaved. */
inline void writeInterleaved(std::ofstream& out, const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    std::vector<float> frames(static_cast<size_t>(n) * 2);
    for (int i = 0; i < n; ++i)
    {
        frames[2 * static_cast<size_t>(i)] = buffer.getSample(0, i);
        frames[2 * static_cast<size_t>(i) + 1] = buffer.getSample(buffer.getNumChannels() > 1 ? 1 : 0, i);
    }
    out.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * sizeof(float)));
}

/** Says {"event": "onset", "frame": n, "steadyNs": t} for each sample of channel 0 at or
    above the level after more than a tenth of a second below it; t is when the block that
    holds it left the plug-in. */
class OnsetLines
{
public:
    OnsetLines(float onsetLevel, double sampleRate) : level(onsetLevel), rate(sampleRate) {}

    /** One block of `frames` frames from frame `first` on, which left at `leftNs`. */
    void block(const juce::AudioBuffer<float>& buffer, int frames, int64_t first, int64_t leftNs)
    {
        if (level <= 0)
            return;
        for (int i = 0; i < frames; ++i)
        {
            if (std::abs(buffer.getSample(0, i)) >= level)
            {
                if (quietFrames > static_cast<int64_t>(rate / 10))
                    emitLine("{\"event\": \"onset\", \"frame\": " + std::to_string(first + i) + ", \"steadyNs\": "
                             + std::to_string(leftNs) + "}");
                quietFrames = 0;
            }
            else
                ++quietFrames;
        }
    }

private:
    const float level;
    const double rate;
    int64_t quietFrames = 0;
};
} // namespace qvtest
