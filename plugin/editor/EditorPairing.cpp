/*
 * Fetches the engine's pairing payload, turns it into the QR code and route list of the Connect
 * page, and carries pairing requests from the engine to the page and the user's decision back.
 * Requests run through the pool and their replies arrive in the apply methods, which parse inside
 * a try block because a value of the wrong type throws. pairingDecisionInFlight ties the two
 * halves together: while a decision is under way, pending requests are neither fetched nor
 * applied. Once it is answered, the pending list is fetched again.
 */
#include "editor/PluginEditor.h"

#include "enginelink/EngineReply.h"
#include "support/OutsideText.h"
#include "editor/requests/EngineRequests.h"
#include "editor/PooledRequest.h"

#include <nlohmann/json.hpp>
#include <qrcodegen.hpp>

// The pairing payload, the pending pairing requests and their decisions.

namespace
{
using Editor = QuorvinPluginAudioProcessorEditor;

// Throws when the value is not a string, so callers need a try block around it.
juce::String text(const nlohmann::json& value)
{
    return OutsideText::fromUtf8(value.get_ref<const std::string&>());
}

/** The string at key, or fallback when the key is absent; a value of another type throws. */
juce::String stringOr(const nlohmann::json& object, const char* key, const juce::String& fallback)
{
    return object.contains(key) ? text(object.at(key)) : fallback;
}
} // namespace

// Draws one pixel per module with a white margin of two on each side; ConnectTab scales the image
// up by a whole number. A code of 21 modules gives a 25 by 25 image, with module (0, 0) at pixel
// (2, 2). A payload too long for a QR code makes encodeText throw.
juce::Image QuorvinPluginAudioProcessorEditor::makeQrImage(const juce::String& payload)
{
    const auto code = qrcodegen::QrCode::encodeText(payload.toRawUTF8(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int n = code.getSize();
    juce::Image image(juce::Image::ARGB, n + 4, n + 4, true);
    image.clear(image.getBounds(), juce::Colours::white);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code.getModule(x, y))
                image.setPixelAt(x + 2, y + 2, juce::Colours::black);
    return image;
}

void QuorvinPluginAudioProcessorEditor::fetchPairingPayload()
{
    PooledRequest(requestPool, *this, &Editor::pairingPayloadInFlight)
        .start([] { return EngineRequests::readEngineResponse(EngineRequests::engineUrl("/api/v1/pairing-payload")); },
               &Editor::applyPairingPayload);
}

void QuorvinPluginAudioProcessorEditor::applyPairingPayload(const juce::String& body)
{
    try
    {
        const auto reply = EngineReply::parseOrThrow(body.toStdString());
        const auto payload = stringOr(reply, "qrPayload", {});
        if (payload.isEmpty())
            return;

        // Candidates become "label: host", the form that ConnectTab::splitRoute takes apart again;
        // label "Wi-Fi" and host "studio" give "Wi-Fi: studio". Entries of "ips" are added bare
        // and get the label "Host" there. The separator must stay the same in both places.
        juce::StringArray newRoutes;
        if (reply.contains("networkCandidates"))
        {
            for (const auto& candidate : reply.at("networkCandidates"))
            {
                if (! candidate.is_object())
                    throw std::runtime_error("network candidate is not an object");
                newRoutes.add(stringOr(candidate, "label", "Network") + ": " + stringOr(candidate, "host", {}));
            }
        }
        else if (reply.contains("ips"))
        {
            for (const auto& ip : reply.at("ips"))
                newRoutes.add(text(ip));
        }
        const auto name = stringOr(reply, "desktopName", {});
        const bool changed = payload != qrPayload || newRoutes != routes || name != desktopName;
        desktopId = stringOr(reply, "desktopId", {});
        // The payload is fetched repeatedly while connected; an unchanged one stops here, before
        // the QR code is encoded and the pages are repainted.
        if (! changed)
            return;

        // Everything that can fail comes before anything is stored, so a payload that
        // cannot be shown never leaves the previous code on screen as if it were current.
        const int port = reply.contains("port") ? reply.at("port").get<int>() : 8080;
        auto image = makeQrImage(payload);

        qrPayload = payload;
        routes = newRoutes;
        desktopName = name;
        enginePort = port;
        qrImage = image;

        connectTab.desktopName = desktopName;
        connectTab.routes = routes;
        connectTab.port = enginePort;
        connectTab.setDescription("Scan the QR code with Quorvin on Android. Computer " + desktopName + ". " + routes.joinIntoString(", ")
                                  + ". Port " + juce::String(enginePort) + ".");
        connectTab.repaint();
        connectTab.qrImage = qrImage;
        connectTab.repaint();

        refreshSettingsEngineInfo();
        repaint();
    }
    catch (...)
    {
    }
}

juce::String QuorvinPluginAudioProcessorEditor::pairingInfoText() const
{
    juce::String info;
    info << "Quorvin: " << (desktopName.isEmpty() ? juce::String("this computer") : desktopName) << "\n";
    for (const auto& route : routes)
        info << route << "\n";
    info << "Port: 8080\n";
    return info;
}

void QuorvinPluginAudioProcessorEditor::copyPairingInfo()
{
    juce::SystemClipboard::copyTextToClipboard(pairingInfoText());
}

void QuorvinPluginAudioProcessorEditor::clearPendingRequest()
{
    connectTab.pendingRequestId = {};
    connectTab.pendingDeviceName = {};
    connectTab.pendingSourceAddress = {};
    connectTab.pendingConnectionMethod = {};
    connectTab.pendingExpiresInSeconds = 0;
    refreshConnectPage();
}

void QuorvinPluginAudioProcessorEditor::fetchPendingPairingRequests()
{
    if (! engineConnected)
        return;
    // The engine may still list the request that is being decided, so polling pauses until the
    // decision is answered.
    if (pairingDecisionInFlight.load(std::memory_order_acquire))
        return;
    PooledRequest(requestPool, *this, &Editor::pendingRequestsInFlight)
        .start([] { return EngineRequests::readEngineResponse(EngineRequests::engineUrl("/api/v2/pairing/requests/pending")); },
               &Editor::applyPendingRequests);
}

void QuorvinPluginAudioProcessorEditor::applyPendingRequests(const juce::String& body)
{
    // The flag is tested again because a poll sent before the user pressed a button can come back
    // after it; applying it would change the request card during the decision. An empty body is a
    // failed read and leaves the card as it is.
    if (pairingDecisionInFlight.load(std::memory_order_acquire) || body.isEmpty())
        return;

    try
    {
        const auto reply = EngineReply::parseOrThrow(body.toStdString());
        // A reply without "requests" throws and clears the card through the catch block, while a
        // null or empty list means that nothing is pending.
        const auto& requests = reply.at("requests");
        if (requests.is_null() || requests.empty())
        {
            clearPendingRequest();
            // Wipes the message of a failed decision once no request is left to retry. The flag
            // limits this to errors that applyPairingDecision put there.
            if (approvalErrorShown)
            {
                approvalErrorShown = false;
                connectTab.engineStateText = engineStateText;
                connectTab.statusMessage = {};
                refreshConnectPage();
            }
            return;
        }
        // Only the first request is shown; the next one appears when the engine no longer lists
        // this one first.
        const auto& first = requests.at(0);
        if (! first.is_object())
            throw std::runtime_error("pairing request is not an object");
        const auto requestId = stringOr(first, "requestId", {});
        const auto deviceName = stringOr(first, "deviceName", "Android phone");
        const auto sourceAddress = stringOr(first, "sourceAddress", "Local network");
        const auto connectionMethod = stringOr(first, "connectionMethod", "Nearby");
        const int expiresIn = first.contains("expiresInSeconds") ? first.at("expiresInSeconds").get<int>() : 0;
        auto& page = connectTab;
        // The countdown is left out of this comparison. Going from 58 to 57 seconds keeps
        // sameRequest true and repaints just the request card, which is needed because
        // ConnectTab::refresh ignores the countdown and would skip the repaint.
        const bool sameRequest = page.pendingRequestId == requestId && page.pendingDeviceName == deviceName
                                 && page.pendingSourceAddress == sourceAddress && page.pendingConnectionMethod == connectionMethod;
        if (sameRequest && page.pendingExpiresInSeconds == expiresIn)
            return;
        page.pendingRequestId = requestId;
        page.pendingDeviceName = deviceName;
        page.pendingSourceAddress = sourceAddress;
        page.pendingConnectionMethod = connectionMethod;
        page.pendingExpiresInSeconds = expiresIn;
        // The same request with a new countdown changes only the request card.
        if (sameRequest)
            page.repaint(page.requestCardBounds);
        else
            refreshConnectPage();
    }
    catch (...)
    {
        // A reply that cannot be read removes the card, so no decision can be made on a request
        // whose state is unknown.
        clearPendingRequest();
    }
}

void QuorvinPluginAudioProcessorEditor::sendPairingDecision(const juce::String& requestId, bool approved)
{
    if (requestId.isEmpty())
        return;
    // Claiming is separate from sending so that the buttons change only for the press that got the
    // flag; a second press during a decision returns without touching the page.
    const PooledRequest decision(requestPool, *this, &Editor::pairingDecisionInFlight);
    if (! decision.claim())
        return;

    connectTab.approveButton.setEnabled(false);
    connectTab.rejectButton.setEnabled(false);
    connectTab.approveButton.setButtonText("Sending...");
    connectTab.engineStateText = engineStateText;
    connectTab.statusMessage = {};
    refreshConnectPage();
    approvalErrorShown = false;

    // The work captures copies of the id and the choice and uses no editor members; its outcome
    // reaches the page through applyPairingDecision.
    decision.send([requestId, approved] {
        PairingDecisionResult result;
        const nlohmann::json request { { "approved", approved }, { "requestId", requestId.toStdString() } };
        const auto reply = EngineRequests::exchange("POST", EngineRequests::engineUrl("/api/v2/pairing/requests/decision"),
                                                    juce::String::fromUTF8(request.dump().c_str()), "application/json");
        if (! reply.connected || ! reply.complete)
        {
            result = { false, "Could not reach the engine. Retry the approval." };
        }
        else
        {
            try
            {
                const auto doc = EngineReply::parseOrThrow(reply.body.toStdString());
                // Unlike in the status check, a missing "ok" counts as failure here, so a request
                // is taken as decided only when the engine says so. The message is filled in
                // either way but read only on failure.
                result.ok = doc.value("ok", false);
                result.message = stringOr(doc, "error", "Approval failed. Retry.");
            }
            catch (...)
            {
                result = { false, "Invalid engine response. Retry the approval." };
            }
        }
        return result;
    }, &Editor::applyPairingDecision);
}

void QuorvinPluginAudioProcessorEditor::applyPairingDecision(const PairingDecisionResult& result)
{
    // Undoes the "Sending..." state on success and failure alike, so that a failed decision can be
    // retried with the same buttons.
    connectTab.approveButton.setEnabled(true);
    connectTab.rejectButton.setEnabled(true);
    connectTab.approveButton.setButtonText("Approve");
    if (result.ok)
    {
        clearPendingRequest();
    }
    else
    {
        connectTab.engineStateText = engineStateText;
        connectTab.statusMessage = result.message;
        refreshConnectPage();
        approvalErrorShown = true;
    }
    // fetchPendingPairingRequests does nothing while pairingDecisionInFlight is set, so the flag
    // has to be released before this method runs.
    fetchPendingPairingRequests();
}
