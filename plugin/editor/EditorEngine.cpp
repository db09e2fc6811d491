/*
 * Polls the engine's status address and turns each reply into the editor's connection state, which
 * it pushes to the Connect, Settings and Live Mic pages. A pooled request hands its body to
 * applyEngineStatus; a changed connection then goes through engineConnectionChanged, a failure
 * that merely continues through showUnreachableEngine. Two views of the engine meet here: the
 * lifecycle manager's snapshot and the editor's own check, held in engineConnected and
 * statusCheckFailed. The header text and the diagnostics combine both, so a state change has to
 * keep the two flags and engineStateText in step.
 */
#include "editor/PluginEditor.h"

#include "enginelink/EngineReply.h"
#include "support/OutsideText.h"
#include "editor/requests/EngineRequests.h"
#include "editor/PooledRequest.h"

#include <nlohmann/json.hpp>

// The engine status check, the offline handling and the Settings page's engine actions.

namespace
{
const char* const startingText = "Starting Engine...";
const char* const connectedText = "Engine Connected";
const char* const unavailableText = "Engine Unavailable";

using Editor = QuorvinPluginAudioProcessorEditor;
} // namespace

EngineLifecycleManager::Snapshot QuorvinPluginAudioProcessorEditor::lifecycleSnapshot() const
{
    // A lifecycleSource that is set takes the place of the shared manager, so callers must come
    // through here to see the same snapshot.
    return lifecycleSource ? lifecycleSource() : EngineLifecycleManager::instance().getSnapshot();
}

// With the manager at Connected and engineConnected false, the text is "Starting Engine..." until
// a check has failed and "Engine Unavailable" after that. In any other state the manager's own
// text passes through unchanged.
juce::String QuorvinPluginAudioProcessorEditor::shownStateText(const EngineLifecycleManager::Snapshot& snapshot) const
{
    // The manager counts its own lease; the header says "Engine Connected" only while the
    // editor's own status check reaches the engine as well.
    if (snapshot.state == static_cast<int32_t>(EngineLifecycleManager::State::Connected) && ! engineConnected)
        return statusCheckFailed ? unavailableText : startingText;
    return snapshot.stateText;
}

void QuorvinPluginAudioProcessorEditor::checkEngineStatus()
{
    PooledRequest(requestPool, *this, &Editor::statusCheckInFlight)
        .start([] { return EngineRequests::readEngineResponse(EngineRequests::engineUrl("/api/v1/status")); }, &Editor::applyEngineStatus);
}

// An empty body stands for a failed read, because readEngineResponse returns an empty string on
// failure. The previous engineConnected is kept first, since the choice between a full page update
// and the quieter unreachable path depends on the comparison.
void QuorvinPluginAudioProcessorEditor::applyEngineStatus(const juce::String& body)
{
    const bool wasConnected = engineConnected;

    if (body.isEmpty())
    {
        engineConnected = false;
        statusCheckFailed = true;
        if (wasConnected)
            engineConnectionChanged();
        else
            showUnreachableEngine();
        return;
    }

    try
    {
        const auto reply = EngineReply::parseOrThrow(body.toStdString());
        if (! reply.is_object())
            throw std::runtime_error("status reply is not an object");
        // A reply without "ok" counts as connected; an "ok" that is not a boolean throws and ends
        // as not connected.
        engineConnected = reply.value("ok", true);
        // get_ref throws when the value is not a string. Fields are stored one by one, so a reply
        // with a good name and a textual port updates desktopName and still ends as not connected.
        if (reply.contains("desktopName"))
            desktopName = OutsideText::fromUtf8(reply.at("desktopName").get_ref<const std::string&>());
        if (reply.contains("desktopId"))
            desktopId = OutsideText::fromUtf8(reply.at("desktopId").get_ref<const std::string&>());
        if (reply.contains("port"))
            enginePort = reply.at("port").get<int>();
        else if (reply.contains("serverPort"))
            enginePort = reply.at("serverPort").get<int>();
        else
            enginePort = 8080;
        if (reply.contains("recordingsPath"))
            recordingsPath = OutsideText::fromUtf8(reply.at("recordingsPath").get_ref<const std::string&>());
    }
    catch (...)
    {
        engineConnected = false;
    }
    statusCheckFailed = ! engineConnected;

    if (engineConnected)
    {
        if (! wasConnected)
        {
            fetchPairingPayload();
        }
        else
        {
            ++connectedStatusCount;
            // While connected, the pairing payload is fetched again when the count reaches 10, 20,
            // 30 and so on, and after every good status as long as there is no QR payload yet.
            if (connectedStatusCount % 10 == 0 || qrPayload.isEmpty())
                fetchPairingPayload();
        }
    }

    handOverRecordingsFolder();

    if (engineConnected == wasConnected)
    {
        if (! engineConnected)
            showUnreachableEngine();
        return;
    }
    engineConnectionChanged();
}

void QuorvinPluginAudioProcessorEditor::handOverRecordingsFolder()
{
    // juce::File needs an absolute path, so a relative one is dropped before a File is built from
    // it.
    if (recordingsPath.isEmpty() || ! (recordingsPath.startsWithChar('~') || recordingsPath.startsWithChar('/')))
        return;
    const juce::File folder(recordingsPath);
    // Only a folder that exists: a reply naming anything else must not point the
    // library somewhere it cannot scan (or at a file).
    if (! folder.isDirectory())
        return;
    // The library compares without letter case, swaps the folder under its lock and
    // rescans at once.
    processorRef.takeLibrary.setDirectory(folder);
}

void QuorvinPluginAudioProcessorEditor::refreshConnectPage()
{
    connectTab.refresh();
}

void QuorvinPluginAudioProcessorEditor::refreshSettingsEngineInfo()
{
    settingsTab.setEngineInfo(engineConnected, desktopName, enginePort, recordingsPath, engineStateText);
}

void QuorvinPluginAudioProcessorEditor::engineConnectionChanged()
{
    connectTab.engineConnected = engineConnected;
    refreshConnectPage();
    engineStateText = engineConnected ? connectedText : unavailableText;
    connectTab.engineStateText = engineStateText;
    connectTab.statusMessage = {};
    refreshConnectPage();
    refreshSettingsEngineInfo();
    // The page gets a new status that carries only the connection flag; stream figures follow with
    // the next live status poll.
    LiveMicStatusData liveMic;
    liveMic.engineConnected = engineConnected;
    liveMicTab.updateStatus(liveMic);
    repaint();
}

// Runs after every failed check that follows another failure. It acts only when the manager claims
// Connected, because in other states the manager's text already describes the engine.
void QuorvinPluginAudioProcessorEditor::showUnreachableEngine()
{
    // The manager may still report its lease while the editor cannot reach the engine:
    // the pages and the header then show the engine as unavailable, never as connected.
    if (lifecycleSnapshot().state != static_cast<int32_t>(EngineLifecycleManager::State::Connected))
        return;
    const auto text = statusCheckFailed ? juce::String(unavailableText) : juce::String(startingText);
    // Both copies of the text must match before the work is skipped; this keeps repeated failures
    // from repainting the editor on every poll.
    if (engineStateText == text && connectTab.engineStateText == text)
        return;
    engineStateText = text;
    connectTab.engineConnected = false;
    connectTab.engineStateText = text;
    refreshConnectPage();
    refreshSettingsEngineInfo();
    repaint();
}

// Shows engineStateText as it stands, so a new state text has to be stored before this call.
void QuorvinPluginAudioProcessorEditor::handleEngineOffline(const EngineLifecycleManager::Snapshot& snapshot)
{
    const bool wasConnected = engineConnected;
    engineConnected = false;
    // Cleared so that a later Connected snapshot reads as "Starting Engine..." until a new check
    // fails, instead of carrying over the old failure.
    statusCheckFailed = false;
    connectTab.engineConnected = false;
    refreshConnectPage();
    connectTab.engineStateText = engineStateText;
    connectTab.statusMessage = snapshot.message;
    refreshConnectPage();
    settingsTab.setEngineInfo(false, desktopName, enginePort, recordingsPath, engineStateText);
    liveMicTab.updateStatus(LiveMicStatusData {});
    if (wasConnected)
        repaint();
}

void QuorvinPluginAudioProcessorEditor::startEngine()
{
    if (retryRequester)
        retryRequester();
    else
        EngineLifecycleManager::instance().requestRetry();
    // The text changes at once, without waiting for the manager to report a new state, and the old
    // error message goes with it.
    engineStateText = startingText;
    connectTab.engineStateText = engineStateText;
    connectTab.statusMessage = {};
    refreshConnectPage();
}

void QuorvinPluginAudioProcessorEditor::revealRecordingsFolder()
{
    revealInFileManager(processorRef.takeLibrary.getDirectory());
}

juce::String QuorvinPluginAudioProcessorEditor::engineDiagnosticsText() const
{
    // One snapshot serves all lines, so they describe the same moment. "Engine" reports the
    // editor's own check and "Lifecycle" the manager's state, so the two can differ.
    const auto snapshot = lifecycleSnapshot();
    juce::String text;
    text << "Engine: " << (engineConnected ? "Connected" : "Offline") << "\n";
    text << "Port: " << juce::String(enginePort) << "\n";
    text << "LAN routes: " << (routes.isEmpty() ? juce::String("None advertised") : routes.joinIntoString(", ")) << "\n";
    text << "Phone requirement: same Wi-Fi, hotspot or USB tether as this computer\n";
    text << "Lifecycle: " << snapshot.stateText << "\n";
    text << "Helper: " << snapshot.helperPath << "\n";
    text << "Client: " << snapshot.clientId << "\n";
    text << "Launch: " << snapshot.launchDetail << "\n";
    text << "Last heartbeat: "
         << (snapshot.lastContactMs <= 0 ? juce::String("Never") : juce::Time(snapshot.lastContactMs).toString(true, true, true, false)) << "\n";
    if (snapshot.message.isNotEmpty())
        text << "Error: " << snapshot.message << "\n";
    return text;
}

void QuorvinPluginAudioProcessorEditor::copyEngineDiagnostics()
{
    juce::SystemClipboard::copyTextToClipboard(engineDiagnosticsText());
}
