#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <memory>

/** Opens a take's audio file for reading, for the preview, take sync and the waveform alike.

    Only a regular file is opened, without blocking (RegularFileInputStream), and only a WAV
    file. Its chunk table is walked first (TakeWavLayout): a file whose metadata is out of
    bounds is refused before anything but chunk headers was read, and the reader is given
    the format and the audio alone (PlayableWavStream), so opening a take reads and holds
    nothing of its metadata. A header is not trusted: a reader that reports a sample rate
    outside 8 .. 384 kHz (the engine's own upload limit), a channel count outside 1 .. 8 or
    more frames than the file can hold is refused. A refused take counts as unreadable, as
    a broken file does. */
class TakeAudioReader
{
public:
    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 384000.0;
    static constexpr int maximumChannels = 8;

    /** A reader of file, or null when it is not a regular WAV file, its layout is refused or
        its header describes audio the file cannot hold. */
    static std::unique_ptr<juce::AudioFormatReader> open(const juce::File& file);

    /** A reader of the take's bytes in stream, refused as above (the file's own size being
        the stream's length). */
    static std::unique_ptr<juce::AudioFormatReader> open(std::unique_ptr<juce::InputStream> stream);

    /** Whether a reader's description fits the bounds above and a file of fileBytes bytes. */
    static bool describesPlayableAudio(const juce::AudioFormatReader& reader, int64_t fileBytes);
};
