#pragma once

#include "editor/theme/Appearance.h"
#include "enginelink/EngineLifecycleManager.h"
#include "processor/PluginProcessor.h"
#include "processor/PluginView.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/ConnectTab.h"
#include "editor/KeyboardFocusHome.h"
#include "editor/LayoutDump.h"
#include "editor/LiveMicTab.h"
#include "editor/RemoteSessionTab.h"
#include "editor/SettingsTab.h"
#include "editor/TakesTab.h"
#include "takes/TakeLibrary.h"
#include "desktop/FileManager.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

/** The window the DAW shows for one plug-in instance: header with logo, title, engine
    status and tabs; the five pages; a footer of status items; and the 33 ms timer that
    drives the playhead, the appearance following and every polling cadence. */
class QuorvinPluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                          public juce::Timer,
                                          public juce::DragAndDropContainer,
                                          public juce::ChangeListener,
                                          public PluginView
{
public:
    explicit QuorvinPluginAudioProcessorEditor(QuorvinPluginAudioProcessor&);
    ~QuorvinPluginAudioProcessorEditor() override;

    void mouseDrag(const juce::MouseEvent&) override;
    bool keyPressed(const juce::KeyPress& key) override;
    void paint(juce::Graphics&) override;
    void resized() override;
    void timerCallback() override;
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;

    /** Shows page index (0..4) and hides the others. */
    void selectTab(int index);

    /** Copies the take list and the loaded take into the editor and its pages. */
    void syncTakesState();

    // What the processor tells the open editor (message thread).
    void takesChanged() override;
    void settingsRestored() override;

    /** Rebuilds the palette from the processor's mode and a fresh system snapshot. */
    void refreshAppearance();

    /** Rebuilds the palette from the processor's mode and the stored system snapshot. */
    void applyPalette();

    /** Stores a mode chosen by the user, then refreshes the appearance. */
    void applyAppearanceMode(AppearanceMode mode);

    /** In Auto mode, takes a fresh system snapshot and applies the palette when it changed. */
    void followSystemAppearance();

    // Engine requests; each runs on the request pool and hands its result back on the
    // message thread (PooledRequest, with the in-flight flags below).
    void checkEngineStatus();
    void handleEngineOffline(const EngineLifecycleManager::Snapshot& snapshot);
    void startEngine();
    void fetchPairingPayload();
    void fetchPendingPairingRequests();
    void fetchLiveMicStatus();

    // Page actions.
    void copyPairingInfo();
    void sendPairingDecision(const juce::String& requestId, bool approved);
    void playPreview();
    void stopPreview();
    void revealLoadedTake();
    void stopLiveMic();
    void setLiveMicGain(float gainDb);
    void resetLiveMicStream();
    void copyLiveMicDiagnostics();
    void revealRecordingsFolder();
    void copyEngineDiagnostics();

    /** The footer's status items, in drawing order. */
    juce::StringArray footerItems() const;

    /** The engine status pill's colour and bounds. */
    juce::Colour statusPillColour() const;
    juce::Rectangle<int> statusPillBounds() const;

    static constexpr int defaultWidth = 1120;
    static constexpr int defaultHeight = 700;
    static constexpr int minWidth = 960;
    static constexpr int minHeight = 620;
    static constexpr int maxWidth = 2560;
    static constexpr int maxHeight = 1600;
    static constexpr int timerIntervalMs = 33;

    QuorvinPluginAudioProcessor& processorRef;
    ConnectTab connectTab;
    TakesTab takesTab;
    LiveMicTab liveMicTab;
    SettingsTab settingsTab;
    RemoteSessionTab remoteTab;
    int currentTab = 0;
    std::array<juce::TextButton, 5> tabButtons;
    bool engineConnected = false;
    juce::String desktopName;
    juce::String desktopId;
    juce::StringArray routes;
    int enginePort = 8080;
    juce::String recordingsPath;
    juce::String qrPayload;
    juce::Image qrImage;
    juce::String engineStateText { "Starting Engine..." };
    Take loadedTake;
    std::vector<Take> takes;
    std::atomic<bool> statusCheckInFlight { false };
    std::atomic<bool> liveStatusInFlight { false };
    std::atomic<bool> pairingPayloadInFlight { false };
    int connectedStatusCount = 0;
    bool approvalErrorShown = false;
    std::atomic<bool> pendingRequestsInFlight { false };
    std::atomic<bool> pairingDecisionInFlight { false };
    juce::ThreadPool requestPool { 2 };
    int timerTicks = 0;
    SystemAppearanceSnapshot systemAppearance { true, false, false, false };
    QuorvinLookAndFeel lookAndFeel;
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;
    /** Follows the desktop's own appearance while the editor is open (after the members it touches). */
    SystemAppearanceWatch systemAppearanceWatch;
    KeyboardFocusHome focusHome { *this };

    // Connect, pairing and Settings state.
    /** Where the editor reads the engine lifecycle and sends its retry requests: the
        process-wide manager unless something is put in their place (tests). */
    std::function<EngineLifecycleManager::Snapshot()> lifecycleSource;
    std::function<void()> retryRequester;
    /** The last status check could not reach the engine, or found it not ok. */
    bool statusCheckFailed = false;

    struct PairingDecisionResult
    {
        bool ok = false;
        juce::String message;
    };

    EngineLifecycleManager::Snapshot lifecycleSnapshot() const;
    /** The header's state text for a lifecycle snapshot: never "Engine Connected" while
        the editor's own status check does not reach the engine. */
    juce::String shownStateText(const EngineLifecycleManager::Snapshot& snapshot) const;
    void applyEngineStatus(const juce::String& body);
    void applyPairingPayload(const juce::String& body);
    void applyPendingRequests(const juce::String& body);
    void applyPairingDecision(const PairingDecisionResult& result);
    void handOverRecordingsFolder();
    void engineConnectionChanged();
    void showUnreachableEngine();
    void refreshConnectPage();
    void refreshSettingsEngineInfo();
    void clearPendingRequest();
    juce::String pairingInfoText() const;
    juce::String engineDiagnosticsText() const;
    /** The QR code of a text, one pixel per module in a two-module white border;
        throws when the text does not fit a QR code. */
    static juce::Image makeQrImage(const juce::String& payload);

    // Takes page state.
    /** Shows a file (or folder) in the desktop's file manager; tests replace it. */
    std::function<void(const juce::File&)> revealInFileManager = [](const juce::File& file) { FileManager::revealFile(file); };

    // Live Mic page state.

private:
    /** Where the controls are drawn, for the host tests (only when they ask for it). */
    std::unique_ptr<LayoutDump> layoutDump;

    juce::Component* page(int index);
    int headerHeight() const;
    int footerHeight() const;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuorvinPluginAudioProcessorEditor)
};
