/*
 * Opens a take's audio file and hands out a reader only if its stated rate, channel count and
 * length pass the checks. open() gets the stream, gives it to the format manager and passes the
 * reader to describesPlayableAudio(); a failure at any of these steps yields null.
 */
#include "core/TakeAudioReader.h"

#include "core/RegularFileInputStream.h"

#include <cmath>

std::unique_ptr<juce::AudioFormatReader> TakeAudioReader::open(juce::AudioFormatManager& formats, const juce::File& file)
{
    auto stream = RegularFileInputStream::open(file);
    if (stream == nullptr)
        return nullptr;
    // Read now, because the stream is moved away on the next line.
    const int64_t fileBytes = stream->getTotalLength();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(std::move(stream)));
    if (reader == nullptr || ! describesPlayableAudio(*reader, fileBytes))
        return nullptr;
    return reader;
}

bool TakeAudioReader::describesPlayableAudio(const juce::AudioFormatReader& reader, int64_t fileBytes)
{
    const double rate = reader.sampleRate;
    if (! std::isfinite(rate) || rate < minimumSampleRate || rate > maximumSampleRate)
        return false;
    if (reader.numChannels < 1 || reader.numChannels > static_cast<unsigned int>(maximumChannels))
        return false;
    if (reader.lengthInSamples < 0 || fileBytes < 0)
        return false;

    // Uncompressed formats store every frame at its full size, so their frames must all
    // fit the file; a compressed format's frames are smaller than that and are not bound.
    static const juce::String wav = juce::WavAudioFormat().getFormatName();
    static const juce::String aiff = juce::AiffAudioFormat().getFormatName();
    const auto& format = reader.getFormatName();
    const bool uncompressed = format == wav || format == aiff;
    if (! uncompressed)
        return true;
    // Bits round up to whole bytes: 24-bit stereo takes 6 bytes a frame, so a 600-byte file allows
    // at most 100 frames.
    const auto bytesPerFrame = static_cast<int64_t>(reader.numChannels) * static_cast<int64_t>((reader.bitsPerSample + 7) / 8);
    // Zero bits per sample would otherwise divide by zero below.
    if (bytesPerFrame < 1)
        return false;
    // Dividing the file size avoids the overflow that multiplying a huge stated length could
    // cause.
    return reader.lengthInSamples <= fileBytes / bytesPerFrame;
}
