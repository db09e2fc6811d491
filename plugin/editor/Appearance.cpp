/*
 * Copies four desktop settings into the editor's own struct, so that its callers do not depend on
 * the platform layer's type.
 */
#include "editor/Appearance.h"

#include "DesktopAppearance.h"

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
