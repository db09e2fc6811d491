#pragma once

// The desktop's scale as a test's X server tells it to programs: the resources' Xft.dpi
// (as xrdb sets it), and the XSETTINGS a settings daemon publishes (as GNOME's does).

typedef struct _XDisplay Display;

namespace qvtest
{
/** Sets Xft.dpi in the root window's resources; connections opened afterwards read it.
    0 removes the resources. */
void setDesktopDpi(int dpi);

/** An XSETTINGS manager of the test's own for screen 0, as long as it lives: it owns the
    _XSETTINGS_S0 selection and publishes Gdk/WindowScalingFactor (GTK's window scale) and
    Xft/DPI (in 1024ths of a dot per inch), as a desktop at that scale does. */
class XSettingsManager
{
public:
    XSettingsManager(int windowScale, int dpi);
    ~XSettingsManager();
    XSettingsManager(const XSettingsManager&) = delete;
    XSettingsManager& operator=(const XSettingsManager&) = delete;

    /** Whether it owns the selection. */
    bool isRunning() const { return owns; }

private:
    Display* display = nullptr;
    unsigned long window = 0;
    bool owns = false;
};
} // namespace qvtest
