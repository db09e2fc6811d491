#pragma once

// The JUCE side of our test host: loads a VST3 bundle by path as a DAW does, and reads
// and writes the component's own state chunk inside the host's state wrapper.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace qvtest
{
/** The format manager every test of the process shares (VST3 only). */
juce::AudioPluginFormatManager& formatManager();

/** The descriptions the VST3 format finds in a bundle. */
juce::OwnedArray<juce::PluginDescription> describeBundle(const juce::String& bundlePath);

/** A new instance of the bundle's plug-in, or null with the error text. */
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                      juce::String& error);

/** The bytes the plug-in's component wrote as its state. */
juce::MemoryBlock componentState(juce::AudioPluginInstance& plugin);

/** Hands bytes to the plug-in's component as its state, as a host restoring a project does. */
void setComponentState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& bytes);

/** The plug-in's own settings block at the front of a component state (without the
    framework's private data that follows it); empty when the block is malformed. */
juce::MemoryBlock settingsBlock(const juce::MemoryBlock& componentChunk);

/** The XML text inside a settings block (between its 8-byte header and its final zero byte). */
juce::String settingsText(const juce::MemoryBlock& block);

/** The settings text of the plug-in's current state. */
juce::String currentSettingsText(juce::AudioPluginInstance& plugin);

/** A settings block in the plug-in's binary form: magic "VC2!", length, UTF-8 text, zero byte. */
juce::MemoryBlock wrapSettings(const juce::String& xmlText);

/** Deterministic test audio: full-scale noise with some denormals, zeros and extremes. */
void fillTestSignal(juce::AudioBuffer<float>& buffer, uint32_t seed);

/** Whether two buffers hold the same bits on the given channels. */
bool bitIdentical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channels);
} // namespace qvtest
