#pragma once

/** What the processor tells its open editor, on the message thread only. The editor implements
    it; the processor finds it with a dynamic_cast of its active editor and names no editor class. */
class PluginView
{
public:
    virtual ~PluginView() = default;

    /** The take list or the loaded take changed: show them again. */
    virtual void takesChanged() = 0;

    /** Saved settings were restored (gain, monitor, mute, safe, auto-load, appearance): read
        them from the processor and show them. */
    virtual void settingsRestored() = 0;
};
