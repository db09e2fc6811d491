#pragma once

// A stand-in for the host's audio thread, for in-process tests of the processor.

#include "processor/PluginProcessor.h"

#include <atomic>
#include <chrono>
#include <thread>

/** Plays the host: 512-frame stereo blocks at about the real-time rate, recording the
    output's peak. */
class HostAudio
{
public:
    explicit HostAudio(QuorvinPluginAudioProcessor& p) : processor(p)
    {
        processor.setPlayConfigDetails(2, 2, 48000.0, 512);
        processor.prepareToPlay(48000.0, 512);
        thread = std::thread([this] { run(); });
    }

    ~HostAudio()
    {
        running = false;
        thread.join();
        processor.releaseResources();
    }

    float outputPeak() const { return peak.load(); }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        auto due = std::chrono::steady_clock::now();
        while (running)
        {
            buffer.clear();
            processor.processBlock(buffer, midi);
            peak.store(buffer.getMagnitude(0, 0, 512));
            due += std::chrono::microseconds(10667);
            std::this_thread::sleep_until(due);
        }
    }

    QuorvinPluginAudioProcessor& processor;
    std::atomic<bool> running { true };
    std::atomic<float> peak { 0.0f };
    std::thread thread;
};
