#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <utility>

/** The Connect page: pairing code, pairing requests and the engine's routes. */
class ConnectTab : public juce::Component
{
public:
    std::function<void()> onRefresh;
    std::function<void()> onCopyPairingInfo;
    std::function<void()> onRetryEngine;
    std::function<void(const juce::String& requestId, bool approved)> onPairingDecision;

    /** A route "label: host" as its label and host; a route without ": " is ("Host", route). */
    static std::pair<juce::String, juce::String> splitRoute(const juce::String& route);
};
