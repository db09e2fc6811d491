#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>

/** Opens a take's audio file for reading, for the preview and for take sync alike.

    Only a regular file is opened, without blocking (RegularFileInputStream). A header is
    not trusted: a reader that reports a sample rate outside 8 .. 384 kHz (the engine's own
    upload limit), a channel count outside 1 .. 8 or more frames than the file can hold is
    refused, and the take counts as unreadable, as a broken file does. */
class TakeAudioReader
{
public:
    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 384000.0;
    static constexpr int maximumChannels = 8;

    /** A reader of file, or null when it is not a regular file, no format reads it or its
        header describes audio the file cannot hold. */
    static std::unique_ptr<juce::AudioFormatReader> open(juce::AudioFormatManager& formats, const juce::File& file);

    /** Whether a reader's description fits the bounds above and a file of fileBytes bytes. */
    static bool describesPlayableAudio(const juce::AudioFormatReader& reader, int64_t fileBytes);
};
