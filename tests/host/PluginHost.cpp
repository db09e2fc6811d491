/*
 * Loads plug-ins through one shared JUCE format manager and converts their state between three
 * layers: the host's binary XML wrapper, the component's chunk inside it as base64, and the
 * settings block at the chunk's front. Reading peels the layers off in that order and yields an
 * empty result when one doesn't fit; writing builds them the other way round. Two further helpers
 * generate repeatable audio and compare buffers.
 */
#include "PluginHost.h"

#include <cstring>

namespace qvtest
{
juce::AudioPluginFormatManager& formatManager()
{
    // Kept to the end of the process: modules must stay loaded while any instance lives.
    static auto* manager = [] {
        auto* m = new juce::AudioPluginFormatManager();
        m->addFormat(new juce::VST3PluginFormat());
        return m;
    }();
    return *manager;
}

juce::OwnedArray<juce::PluginDescription> describeBundle(const juce::String& bundlePath)
{
    juce::OwnedArray<juce::PluginDescription> found;
    for (auto* format : formatManager().getFormats())
        format->findAllTypesForFile(found, bundlePath);
    return found;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                      juce::String& error)
{
    auto found = describeBundle(bundlePath);
    if (found.isEmpty())
    {
        error = "no plug-in found in " + bundlePath;
        return nullptr;
    }
    // Only the first description is used, even when the bundle holds several; on failure the
    // manager fills in error and returns null.
    return formatManager().createPluginInstance(*found[0], sampleRate, blockSize, error);
}

juce::MemoryBlock componentState(juce::AudioPluginInstance& plugin)
{
    juce::MemoryBlock hostState;
    plugin.getStateInformation(hostState);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    juce::MemoryBlock chunk;
    // Stays empty when the host state isn't readable XML or has no IComponent element.
    if (xml != nullptr)
        if (auto* component = xml->getChildByName("IComponent"))
            chunk.fromBase64Encoding(component->getAllSubText());
    return chunk;
}

void setComponentState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& bytes)
{
    juce::XmlElement state("VST3PluginState");
    // The base64 is JUCE's own MemoryBlock form, which fromBase64Encoding in componentState reads
    // back.
    state.createNewChildElement("IComponent")->addTextElement(bytes.toBase64Encoding());
    juce::MemoryBlock hostState;
    juce::AudioProcessor::copyXmlToBinary(state, hostState);
    plugin.setStateInformation(hostState.getData(), static_cast<int>(hostState.getSize()));
}

juce::MemoryBlock settingsBlock(const juce::MemoryBlock& chunk)
{
    // Nine bytes is the smallest block: magic, length and the final zero byte around an empty
    // text.
    if (chunk.getSize() < 9)
        return {};
    const auto* bytes = static_cast<const uint8_t*>(chunk.getData());
    const uint32_t magic = juce::ByteOrder::littleEndianInt(bytes);
    const uint32_t length = juce::ByteOrder::littleEndianInt(bytes + 4);
    // The length is widened before 9 is added, so with a 64-bit size_t a huge value can't wrap
    // round and pass the check. A length of 20 needs a chunk of at least 29 bytes, and whatever
    // follows those 29 is dropped.
    if (magic != 0x21324356u || static_cast<size_t>(length) + 9 > chunk.getSize())
        return {};
    return juce::MemoryBlock(bytes, static_cast<size_t>(length) + 9);
}

juce::String settingsText(const juce::MemoryBlock& block)
{
    if (block.getSize() < 9)
        return {};
    return juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, static_cast<int>(block.getSize()) - 9);
}

juce::String currentSettingsText(juce::AudioPluginInstance& plugin)
{
    return settingsText(settingsBlock(componentState(plugin)));
}

juce::MemoryBlock wrapSettings(const juce::String& xmlText)
{
    juce::MemoryOutputStream out;
    out.writeInt(0x21324356);
    const auto utf8 = xmlText.toUTF8();
    // The length counts UTF-8 bytes, not characters, and leaves out the final zero byte that
    // settingsBlock adds back through its 9.
    const auto size = static_cast<int>(std::strlen(utf8.getAddress()));
    out.writeInt(size);
    out.write(utf8.getAddress(), static_cast<size_t>(size));
    out.writeByte(0);
    return out.getMemoryBlock();
}

void fillTestSignal(juce::AudioBuffer<float>& buffer, uint32_t seed)
{
    // The odd multiplier gives each seed its own starting state, and the added 1 keeps seed 0 from
    // starting at zero. The state runs on from one channel to the next, so the channels don't
    // repeat each other.
    uint32_t state = seed * 2654435761u + 1u;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        auto* d = buffer.getWritePointer(c);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            state = state * 1664525u + 1013904223u;
            float v = static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
            // Picks from the higher bits because the lowest bits of such a generator repeat
            // quickly; six of the 97 remainders replace the noise with a special value.
            switch ((state >> 8) % 97)
            {
                case 0: v = 1.0e-40f; break;   // a denormal
                case 1: v = -1.0e-42f; break;  // another
                case 2: v = 0.0f; break;
                case 3: v = -0.0f; break;
                case 4: v = 1.0f; break;
                case 5: v = -1.0f; break;
                default: break;
            }
            d[i] = v;
        }
    }
}

bool bitIdentical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int channels)
{
    if (a.getNumSamples() != b.getNumSamples() || a.getNumChannels() < channels || b.getNumChannels() < channels)
        return false;
    // Compares bytes rather than floats, so 0.0 and -0.0 differ while NaNs with equal bits match.
    // Channels beyond the given count are ignored.
    for (int c = 0; c < channels; ++c)
        if (std::memcmp(a.getReadPointer(c), b.getReadPointer(c), sizeof(float) * static_cast<size_t>(a.getNumSamples())) != 0)
            return false;
    return true;
}
} // namespace qvtest
