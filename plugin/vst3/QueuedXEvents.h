#pragma once

#include <pluginterfaces/gui/iplugview.h>

namespace quorvin::vst3
{
/** X events the framework's connection holds unread get handled.

    The framework handles its X events when the host's run loop says the connection's
    descriptor is readable. But every request that waits for a reply (the pointer's
    position, a window's geometry or property), made from the framework's timers and
    messages or from our own layers, reads whatever events arrived meanwhile into the
    connection's queue, and the descriptor then stays quiet: those events (a press, a
    release, a crossing) wait for the next thing the server sends, which on a still pointer
    can be tens of seconds. So after every call the host's run loop makes into the
    framework, what the connection has queued is handed to the framework too.

    Called on the thread the host calls the framework's handlers on. */
namespace QueuedXEvents
{
/** After target (the framework's event handler) handled a descriptor: has it handle the X
    connection's descriptor as well while the connection holds queued events. */
void handleLeftOver(Steinberg::Linux::IEventHandler* target);
} // namespace QueuedXEvents
} // namespace quorvin::vst3
