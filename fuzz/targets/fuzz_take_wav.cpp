// Arbitrary bytes as a take's WAV file, opened as the plug-in opens every take: the chunk
// walk reads nothing but chunk headers and the format, a reader is only given the format and
// the audio, so it keeps no metadata, counts no frame the bytes cannot hold and reads every
// frame it counts without reading outside the bytes.

#include "takes/TakeAudioReader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto stream = std::make_unique<juce::MemoryInputStream>(data, size, false);
    const auto reader = TakeAudioReader::open(std::move(stream));
    if (reader == nullptr)
        return 0;
    // Nothing but what the format chunk itself says (an extensible format's channel mask).
    for (const auto& key : reader->metadataValues.getAllKeys())
        if (key != "ChannelMask" && key != "MetaDataSource")
            std::abort();
    const auto frameBytes = static_cast<int64_t>(reader->numChannels) * ((reader->bitsPerSample + 7) / 8);
    if (frameBytes < 1 || reader->lengthInSamples < 0 || reader->lengthInSamples > static_cast<int64_t>(size) / frameBytes)
        std::abort();

    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), 4096);
    for (int64_t at = 0; at < reader->lengthInSamples; at += buffer.getNumSamples())
    {
        const auto frames = static_cast<int>(std::min<int64_t>(buffer.getNumSamples(), reader->lengthInSamples - at));
        if (! reader->read(&buffer, 0, frames, at, true, true))
            std::abort();
    }
    return 0;
}
