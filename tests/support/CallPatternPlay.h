#pragma once

// The Live Mic monitor source played as a host calls it, in simulated time, for the tests
// and the patterns bench: a ring written as the engine writes it (a 997 Hz tone at -6 dBFS
// in 20 ms packets, each stamped when it falls due) is played at a host rate in one of the
// call patterns of HostCallPattern.h. Each cycle falls due when its first frame does on the
// host's clock and starts up to lateUs late on it (a thread that woke late); the calls of a
// split cycle follow each other at once (1 us and 10 ns a frame apart). The host's clock may
// run hostOffset fast against the steady clock of the stamps and the monitor, the writer's
// offset fast.

#include "livemic/LiveMicMonitorSource.h"
#include "HostCallPattern.h"
#include "TestRingWriter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

namespace qvtest
{
struct CallPatternPlay
{
    double rate = 48000.0;
    CallPattern pattern = CallPattern::plain;
    unsigned seed = 46;
    double seconds = 20.0;
    double lateUs = 0.0;
    double offset = 0.0;     // the writer's clock, fast
    double hostOffset = 0.0; // the host's clock, fast against the steady one
    // Called before each call with the source, the host frames before the call and its size.
    std::function<void(const LiveMicMonitorSource&, uint64_t, int)> beforeCall;

    // What it gave.
    bool mapped = false;
    std::vector<float> out; // the left channel, every frame
    uint64_t splices = 0, underruns = 0, trims = 0;
    // The learnt clock difference's error against the true one from 5 s on, in ppm.
    double leastDifferenceError = 0.0, mostDifferenceError = 0.0;

    /** The tone's frequency as the host's clock hears it. */
    double toneHz() const { return 997.0 * (1.0 + offset) / (1.0 + hostOffset); }

    /** The true clock difference of the writer against the host. */
    double trueDifference() const { return (1.0 + offset) / (1.0 + hostOffset) - 1.0; }

    /** The output from `from` seconds on. */
    std::vector<float> outFrom(double from) const
    {
        const auto skip = std::min(out.size(), static_cast<size_t>(from * rate));
        return std::vector<float>(out.begin() + static_cast<std::ptrdiff_t>(skip), out.end());
    }

    /** Plays it, with the ring file at ringFile (its folder the writer's to make). */
    void play(const juce::File& ringFile)
    {
        TestRingWriter writer(ringFile);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> cycleLate(0.0, lateUs * 1.0e3);
        HostCallPattern calls(pattern, seed + 8);
        int64_t callStartNs = 0;
        out.clear();
        out.reserve(static_cast<size_t>((seconds + 1.0) * rate));
        LiveMicMonitorSource source(ringFile, LiveMicMonitorSource::ReaderTiming { 10 });
        source.setClock([&] { return callStartNs; });
        source.monitor.store(true);
        source.setGainDb(0.0f);
        const int announced = largestCall(pattern);
        source.prepareToPlay(announced, rate);
        for (int i = 0; i < 2000 && source.header.load() == nullptr; ++i)
            juce::Thread::sleep(5);
        mapped = source.header.load() != nullptr;
        if (! mapped)
            return;
        writer.start(3);
        const auto tone = [](uint64_t f) {
            return 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(f) / 48000.0));
        };
        juce::AudioBuffer<float> buffer(2, announced);
        uint64_t frames = 0;
        double hostSeconds = 0.0;
        int64_t lastStartNs = 0;
        const auto total = static_cast<uint64_t>(seconds * rate);
        leastDifferenceError = mostDifferenceError = 0.0;
        while (frames < total)
        {
            const auto& cycle = calls.nextCycle();
            const double due = static_cast<double>(frames) / (rate * (1.0 + hostOffset));
            writer.advanceStamped(due - hostSeconds, offset, tone);
            hostSeconds = due;
            callStartNs = std::max(lastStartNs + 1000, writer.nowNs() + static_cast<int64_t>(cycleLate(random)));
            for (const int n : cycle)
            {
                buffer.setSize(2, n, false, false, true);
                buffer.clear();
                if (beforeCall)
                    beforeCall(source, frames, n);
                source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, n));
                out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + n);
                if (frames >= static_cast<uint64_t>(5.0 * rate))
                {
                    const double e = (source.clockEstimate().clockDifference() - trueDifference()) * 1e6;
                    leastDifferenceError = std::min(leastDifferenceError, e);
                    mostDifferenceError = std::max(mostDifferenceError, e);
                }
                frames += static_cast<uint64_t>(n);
                lastStartNs = callStartNs;
                callStartNs += 1000 + 10 * n;
            }
        }
        splices = source.spliceCount();
        underruns = writer.ring().underrunCount.load();
        trims = writer.ring().latencyTrimCount.load();
        writer.stop();
    }
};
} // namespace qvtest
