#pragma once

#include "editor/LiveMicMonitorDisplay.h"
#include "editor/requests/LiveMicStatusData.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <functional>

class QuorvinPluginAudioProcessor;

/** The Live Mic page: whether the phone's stream reaches this instance, the live card
    (state, route, waveform, level, statistics) and the monitor card (gain, Monitor, Mute,
    Safe monitoring, Reset Stream, Stop Live Mic, Retry Engine, Diagnostics, Copy). It never
    talks to the engine: the editor hands it every status record and runs its callbacks. */
class LiveMicTab : public juce::Component, public juce::Timer
{
public:
    enum class State : int32_t
    {
        EngineOffline = 0,
        Ready = 1,
        Live = 2,
        TimedOut = 3,
        BridgeUnavailable = 4,
        RestartRequired = 5
    };

    explicit LiveMicTab(QuorvinPluginAudioProcessor& processor);
    ~LiveMicTab() override;

    /** Adopts one status record: the page state, the meter timer, the controls shown. */
    void updateStatus(const LiveMicStatusData& record);

    /** "Engine Offline", "Ready", "Live", "Timed Out", the ring's status text, or "Error". */
    juce::String getStateText() const;

    /** Shows and hides the controls for the current page state. */
    void updateControlVisibility();

    /** The 52-line diagnostics report, built fresh from the last record, the controls
        and this instance's own view of the ring. */
    juce::String buildDiagnosticsText() const;

    /** Opens the diagnostics call-out at the Diagnostics button (closing an open one). */
    void openDiagnosticsPanel();

    void visibilityChanged() override;
    void paint(juce::Graphics&) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    void timerCallback() override;

    static constexpr int meterIntervalMs = 33;

    std::function<void()> onStartEngine;
    std::function<void()> onStopLiveMic;
    std::function<void(bool)> onMonitorChanged;
    std::function<void(float)> onGainChanged;
    std::function<void(bool)> onMuteChanged;
    std::function<void(bool)> onSafeChanged;
    std::function<void()> onResetStream;
    std::function<void()> onCopyDiagnostics;

    QuorvinPluginAudioProcessor& processor;
    juce::Component::SafePointer<juce::CallOutBox> diagnosticsBox;
    LiveMicStatusData status;
    State pageState = State::EngineOffline;
    LiveMicMeters meters;

    juce::TextButton retryEngineButton { "Retry Engine" };
    juce::TextButton stopButton { "Stop Live Mic" };
    juce::ToggleButton monitorToggle { "Monitor" };
    juce::ToggleButton muteToggle { "Mute" };
    juce::ToggleButton safeToggle { "Safe monitoring" };
    juce::Slider gainSlider;
    juce::TextButton resetButton { "Reset Stream" };
    juce::TextButton diagnosticsButton { "Diagnostics" };
    juce::TextButton copyButton { "Copy" };

    std::array<float, 256> scopePoints {};

    juce::Rectangle<int> livePanelBounds, monitorPanelBounds, scopeBounds, levelBounds, statsBounds, gainLabelBounds;

private:
    /** The meter timer runs while the page is showing and the last record says streaming. */
    void applyMeterTimerRule();

    /** Fills scopePoints from the monitor source's scope, or zeros when the ring is idle. */
    void copyScope();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(LiveMicTab)
};
