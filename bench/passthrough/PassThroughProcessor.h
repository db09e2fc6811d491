/*
 * A stereo effect whose callbacks are empty or return constants, so timing it measures the wrapper
 * and the call rather than any processing.
 */
#pragma once

// The reference for the plug-in's per-block cost: a JUCE effect that does nothing but
// let its input through, built with the same modules and wrapper as Quorvin.

#include <juce_audio_processors/juce_audio_processors.h>

class PassThroughProcessor : public juce::AudioProcessor
{
public:
    PassThroughProcessor()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
    }

    const juce::String getName() const override { return "QvPassThrough"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    // JUCE passes input and output in the same buffer, so leaving it untouched lets the sound
    // through. The using declaration below keeps the double-precision overload visible, which this
    // override would otherwise hide.
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    // JUCE asks for at least one program even from a plug-in without presets, because some hosts
    // cope badly with 0.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};
