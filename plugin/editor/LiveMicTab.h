#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** The Live Mic page: stream status, monitor controls, meters and diagnostics. */
class LiveMicTab : public juce::Component
{
public:
    LiveMicTab();

    std::function<void()> onStartEngine;
    std::function<void()> onStopLiveMic;
    std::function<void(bool)> onMonitorChanged;
    std::function<void(float)> onGainChanged;
    std::function<void(bool)> onMuteChanged;
    std::function<void(bool)> onSafeChanged;
    std::function<void()> onResetStream;
    std::function<void()> onCopyDiagnostics;

    juce::ToggleButton monitorToggle { "Monitor" };
    juce::ToggleButton muteToggle { "Mute" };
    juce::ToggleButton safeToggle { "Safe monitoring" };
    juce::Slider gainSlider;
};
