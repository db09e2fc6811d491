/*
 * Hands the plug-in wrapper a new processor, which it then owns.
 */
#include "PassThroughProcessor.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new PassThroughProcessor();
}
