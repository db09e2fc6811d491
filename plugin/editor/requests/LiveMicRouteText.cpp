#include "editor/requests/LiveMicRouteText.h"

#include "support/OutsideText.h"
#include "LiveMicIPC.h"

#include <cstring>

namespace LiveMicMonitorDisplay
{
juce::String ringRoute(const LiveMicIPC::SharedData& header)
{
    // Any process of the user can write the ring: the field is taken up to its first zero
    // byte (at most 31 bytes) and only when that is well-formed UTF-8.
    char route[LiveMicIPC::kRouteBytes] = {};
    std::memcpy(route, header.activeRoute, LiveMicIPC::kRouteBytes - 1);
    return OutsideText::fromUtf8(route, std::strlen(route));
}

juce::String routeLabel(const juce::String& route)
{
    const auto lower = route.toLowerCase();
    if (lower.isEmpty() || lower == "unknown")
        return "No route yet";
    if (lower.contains("usb"))
        return "USB tether";
    if (lower.contains("hotspot"))
        return "Hotspot";
    if (lower.contains("wifi") || lower.contains("lan"))
        return "Wi-Fi";
    return route;
}
} // namespace LiveMicMonitorDisplay
