#pragma once

#include "processor/PluginSettings.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace qvplatform
{
class PortalAppearanceWatch;
}

/** The system's appearance and accessibility display settings at one moment. */
struct SystemAppearanceSnapshot
{
    bool dark = false;
    bool reduceTransparency = false;
    bool increaseContrast = false;
    bool reduceMotion = false;

    bool operator==(const SystemAppearanceSnapshot&) const = default;
};

/** Reads the system's settings now; message thread, cheap, never fails, never waits. On
    Linux the settings come from the desktop appearance layer: the desktop portal's
    settings as last seen by a SystemAppearanceWatch, overridden by our settings file and
    environment variable (light unless one of them says otherwise). */
SystemAppearanceSnapshot getSystemAppearanceSnapshot();

/** While alive (the editor holds one while it is open), follows the desktop's own
    appearance settings on a thread of the appearance layer and calls onChange on the
    message thread after each value it sees, so an open editor follows a change at once.
    Built and destroyed on the message thread; neither waits on the desktop. */
class SystemAppearanceWatch : private juce::AsyncUpdater
{
public:
    SystemAppearanceWatch();
    ~SystemAppearanceWatch() override;

    std::function<void()> onChange;

private:
    void handleAsyncUpdate() override;

    std::unique_ptr<qvplatform::PortalAppearanceWatch> portal;

    JUCE_DECLARE_NON_COPYABLE(SystemAppearanceWatch)
};
