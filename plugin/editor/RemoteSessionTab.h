#pragma once

#include "editor/requests/RemoteRequestClient.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

class MusicCueTap;
class TakeSyncRenderer;

/** The Remote Session page: the six-digit code, the singer's requests, the session's
    health and the two switches that serve a connected singer. It is built with the
    processor's cue tap and take sync renderer, whose switches it sets.

    The page asks the engine by itself, on a pool of its own with one thread: the status
    once a second while it is showing, and the create, decision and end operations from
    its buttons. Everything it draws comes from the last status document it applied. */
class RemoteSessionTab : public juce::Component, private juce::Timer
{
public:
    RemoteSessionTab(MusicCueTap* cueTap, TakeSyncRenderer* takeSync);
    ~RemoteSessionTab() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    /** Starts one request ("status", "create", "decision" or "end") on the page's pool,
        unless one of its kind is in flight already; the result comes back through update(). */
    void request(const juce::String& operation, const std::string& body);

    /** Applies one result: stores the status document and the error text, then refreshes
        the code, the request list, the enablement, the layout and the drawing. */
    void update(const nlohmann::json& document, bool operationResult);

    static constexpr int pollIntervalMs = 1000;
    /** The longest the page's destruction waits for its pool to stop a running request. */
    static constexpr int stopWaitMs = 1000;

    /** The address and bounds of the page's requests (tests point them elsewhere or
        lengthen them). */
    RemoteRequestClient::Limits requestLimits;
    juce::ThreadPool remoteRequestPool { 1 };
    std::atomic<bool> operationInFlight { false };
    std::atomic<bool> statusInFlight { false };
    /** Status results applied so far (message thread). */
    int statusAnswers = 0;
    nlohmann::json statusDocument;
    juce::String errorText;
    juce::Label codeLabel;
    juce::ComboBox requestsBox;
    std::vector<std::string> requestIds;
    std::string selectedRequestId;
    MusicCueTap* const cueTapPointer;
    juce::ToggleButton streamMusicToggle { "Stream music to singer" };
    juce::Slider musicLevelSlider;
    TakeSyncRenderer* const takeSyncPointer;
    juce::ToggleButton takeSyncToggle { "Take Sync playback" };
    /** Called after the take sync switch changed the renderer (a setting the host saves). */
    std::function<void()> onTakeSyncChanged;
    juce::TextButton generateCodeButton { "Generate Code" };
    juce::TextButton copyCodeButton { "Copy Code" };
    juce::TextButton approveSingerButton { "Approve Singer" };
    juce::TextButton rejectSingerButton { "Reject" };
    juce::TextButton endSessionButton { "End Session" };
    juce::Rectangle<int> sessionPanel;
    juce::Rectangle<int> linkPanel;

private:
    void timerCallback() override;

    /** The current state of the stored document ("idle" when it has none). */
    juce::String state() const;
    void decide(bool approved);
    void setMusicLevel(double valueDb);
    void paintSessionPanel(juce::Graphics&, const juce::String& state);
    void paintLinkPanel(juce::Graphics&, const juce::String& state);

    /** The request list's items as last put into the box. */
    juce::StringArray shownRequestLabels;
    /** The document, the error text and the expiry caption of the last repaint. */
    std::tuple<std::string, juce::String, juce::String> drawnFrom;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RemoteSessionTab)
};
