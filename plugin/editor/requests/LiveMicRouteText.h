#pragma once

#include <juce_core/juce_core.h>

namespace LiveMicIPC
{
struct SharedData;
}

/** The route words of the Live Mic page: the route text the ring carries and the label
    the live card and the diagnostics report make of it. */
namespace LiveMicMonitorDisplay
{
/** The ring header's route: its bytes up to the first zero, at most 31; empty when they are
    not well-formed UTF-8. */
juce::String ringRoute(const LiveMicIPC::SharedData& header);

/** "No route yet", "USB tether", "Hotspot", "Wi-Fi" or the route text unchanged. */
juce::String routeLabel(const juce::String& route);
} // namespace LiveMicMonitorDisplay
