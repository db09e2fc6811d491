#include "editor/theme/Appearance.h"

#include "DesktopAppearance.h"
#include "DesktopPortal.h"

SystemAppearanceSnapshot getSystemAppearanceSnapshot()
{
    const auto desktop = qvplatform::readDesktopAppearance();
    SystemAppearanceSnapshot snapshot;
    snapshot.dark = desktop.dark;
    snapshot.reduceTransparency = desktop.reduceTransparency;
    snapshot.increaseContrast = desktop.increaseContrast;
    snapshot.reduceMotion = desktop.reduceMotion;
    return snapshot;
}

SystemAppearanceWatch::SystemAppearanceWatch()
    // triggerAsyncUpdate only posts a message: safe from the watch thread.
    : portal(std::make_unique<qvplatform::PortalAppearanceWatch>([this] { triggerAsyncUpdate(); }))
{
}

SystemAppearanceWatch::~SystemAppearanceWatch()
{
    // No call comes from the watch thread once the portal watch is gone; then drop what it posted.
    portal.reset();
    cancelPendingUpdate();
}

void SystemAppearanceWatch::handleAsyncUpdate()
{
    if (onChange)
        onChange();
}
