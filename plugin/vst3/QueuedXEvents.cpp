// The framework's X layer (its display and X function table) is needed here.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "vst3/QueuedXEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace quorvin::vst3::QueuedXEvents
{
void handleLeftOver(Steinberg::Linux::IEventHandler* target)
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    if (target == nullptr || windowSystem == nullptr)
        return;
    ::Display* display = windowSystem->getDisplay();
    if (display == nullptr)
        return;
    auto* x = juce::X11Symbols::getInstance();
    // The framework's handler reads the connection until nothing is pending; a few rounds at
    // most, in case handling one batch queues the next.
    for (int round = 0; round < 4; ++round)
    {
        int queued = 0;
        int descriptor = -1;
        {
            juce::XWindowSystemUtilities::ScopedXLock lock;
            queued = x->xEventsQueued(display, QueuedAlready);
            descriptor = x->xConnectionNumber(display);
        }
        if (queued <= 0 || descriptor < 0)
            return;
        target->onFDIsSet(descriptor);
    }
}
} // namespace quorvin::vst3::QueuedXEvents
