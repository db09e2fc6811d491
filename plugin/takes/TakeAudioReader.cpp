#include "takes/TakeAudioReader.h"

#include "takes/PlayableWavStream.h"
#include "takes/RegularFileInputStream.h"
#include "takes/TakeWavLayout.h"

#include <cmath>

std::unique_ptr<juce::AudioFormatReader> TakeAudioReader::open(const juce::File& file)
{
    return open(std::unique_ptr<juce::InputStream>(RegularFileInputStream::open(file)));
}

std::unique_ptr<juce::AudioFormatReader> TakeAudioReader::open(std::unique_ptr<juce::InputStream> stream)
{
    if (stream == nullptr)
        return nullptr;
    const int64_t fileBytes = stream->getTotalLength();
    const auto layout = TakeWavLayout::read(*stream);
    if (! layout)
        return nullptr;
    // The channel count is judged before the framework's reader sees the format: it builds
    // a channel layout of as many channels as the format names.
    const auto* format = static_cast<const uint8_t*>(layout->format.getData());
    const int channels = format[2] | format[3] << 8;
    if (channels < 1 || channels > maximumChannels)
        return nullptr;
    auto playable = std::make_unique<PlayableWavStream>(std::move(stream), *layout);
    std::unique_ptr<juce::AudioFormatReader> reader(juce::WavAudioFormat().createReaderFor(playable.release(), true));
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

    // A WAV file stores every frame at its full size, so its frames must all fit the file.
    const auto bytesPerFrame = static_cast<int64_t>(reader.numChannels) * static_cast<int64_t>((reader.bitsPerSample + 7) / 8);
    if (bytesPerFrame < 1)
        return false;
    return reader.lengthInSamples <= fileBytes / bytesPerFrame;
}
