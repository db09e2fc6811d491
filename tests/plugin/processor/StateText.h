#pragma once

// The processor's host state written as the host would hand it back: JUCE's binary header
// (magic number and length) around the XML text.

#include "processor/PluginProcessor.h"

namespace qvtest
{
inline void restoreText(QuorvinPluginAudioProcessor& p, const juce::String& xml)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(static_cast<int>(xml.getNumBytesAsUTF8()));
    out << xml;
    out.writeByte(0);
    out.flush();
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}
} // namespace qvtest
