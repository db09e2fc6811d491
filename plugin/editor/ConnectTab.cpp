#include "editor/ConnectTab.h"

std::pair<juce::String, juce::String> ConnectTab::splitRoute(const juce::String& route)
{
    const int separator = route.indexOf(": ");
    if (separator < 0)
        return { "Host", route };
    return { route.substring(0, separator), route.substring(separator + 2) };
}
