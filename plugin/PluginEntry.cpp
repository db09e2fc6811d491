// The one place that names the processor and the editor together: the framework asks here for
// the plug-in and for its editor.
#include "editor/PluginEditor.h"
#include "processor/PluginProcessor.h"

juce::AudioProcessorEditor* QuorvinPluginAudioProcessor::createEditor()
{
    wantEngineForEditor();
    return new QuorvinPluginAudioProcessorEditor(*this);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuorvinPluginAudioProcessor();
}
