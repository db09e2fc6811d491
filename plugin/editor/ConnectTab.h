#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <utility>

/** The Connect page: while the engine is not reachable a centred offline card with the
    engine state and Retry Engine; once it answers, the pairing card with the QR code
    and the details card with the pairing steps or the pending pairing request, the
    engine's routes and an error box. The editor writes the fields and supplies the
    callbacks; the page only lays out, draws and shows its buttons. */
class ConnectTab : public juce::Component
{
public:
    ConnectTab();
    ~ConnectTab() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** Shows the buttons that the fields call for; changes no field. */
    void updateVisibility();

    /** After the fields were written: shows the buttons they call for, lays the page out
        and repaints it, unless it already shows exactly these fields. */
    void refresh();

    /** A route "label: host" as its label and host; a route without ": " is ("Host", route). */
    static std::pair<juce::String, juce::String> splitRoute(const juce::String& route);

    std::function<void()> onRefresh;
    std::function<void()> onCopyPairingInfo;
    std::function<void()> onRetryEngine;
    std::function<void(const juce::String& requestId, bool approved)> onPairingDecision;

    bool engineConnected = false;
    juce::String desktopName;
    juce::StringArray routes;
    int port = 8080;
    juce::Image qrImage;
    juce::String engineStateText { "Starting Engine..." };
    juce::String statusMessage;
    juce::String pendingRequestId;
    juce::String pendingDeviceName;
    juce::String pendingSourceAddress;
    juce::String pendingConnectionMethod;
    int pendingExpiresInSeconds = 0;

    juce::TextButton refreshButton { "Refresh" };
    juce::TextButton copyButton { "Copy Pairing Info" };
    juce::TextButton retryButton { "Retry Engine" };
    juce::TextButton approveButton { "Approve" };
    juce::TextButton rejectButton { "Reject" };

    juce::Rectangle<int> pairingCardBounds;
    juce::Rectangle<int> detailsCardBounds;
    juce::Rectangle<int> offlineCardBounds;
    juce::Rectangle<int> requestCardBounds;
    juce::Rectangle<int> qrBounds;

    /** Where the QR image is drawn inside qrBounds (integer scale, centred). */
    static juce::Rectangle<int> qrImageArea(juce::Rectangle<int> square, const juce::Image& image);

private:
    /** The fields a paint draws from, but the request's countdown: the request card alone
        shows it, and its writer repaints that card. */
    struct Shown
    {
        bool engineConnected = false;
        juce::String desktopName;
        juce::StringArray routes;
        int port = 0;
        juce::Image qrImage;
        juce::String engineStateText;
        juce::String statusMessage;
        juce::String pendingRequestId;
        juce::String pendingDeviceName;
        juce::String pendingSourceAddress;
        juce::String pendingConnectionMethod;
        bool operator==(const Shown&) const = default;
    };
    Shown currentFields() const;
    /** What the last paint drew from; empty until the first paint. */
    std::optional<Shown> painted;

    void paintOffline(juce::Graphics& g);
    void paintPairingCard(juce::Graphics& g);
    void paintDetailsCard(juce::Graphics& g);
    void paintRequestCard(juce::Graphics& g);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ConnectTab)
};
