#include "editor/PluginEditor.h"

#include "editor/requests/EngineRequests.h"
#include "editor/requests/LiveMicStatusData.h"
#include "editor/PooledRequest.h"

#include <algorithm>
#include <cmath>

// The Live Mic status poll, the monitor controls and the stream's diagnostics.

void QuorvinPluginAudioProcessorEditor::fetchLiveMicStatus()
{
    if (! engineConnected)
        return;
    PooledRequest(requestPool, *this, &QuorvinPluginAudioProcessorEditor::liveStatusInFlight)
        .start([] { return EngineRequests::readEngineResponse(EngineRequests::engineUrl("/api/v1/live/status")); },
               [](QuorvinPluginAudioProcessorEditor& editor, const juce::String& body) {
                   const LiveMicStatusReader reader(editor.processorRef.liveMic);
                   editor.liveMicTab.updateStatus(reader.read(body, editor.engineConnected));
               });
}

void QuorvinPluginAudioProcessorEditor::stopLiveMic()
{
    // No in-flight flag: every press sends one request.
    PooledRequest(requestPool, *this)
        .send(
            [] {
                // The reply is not looked at: the next status poll shows what the engine did.
                EngineRequests::postEngineJson(EngineRequests::engineUrl("/api/v1/live/stop-session"),
                                               R"({"stoppedBy":"plugin","reason":"user_stop"})");
            },
            [](QuorvinPluginAudioProcessorEditor& editor) {
                editor.resetLiveMicStream();
                editor.fetchLiveMicStatus();
            });
}

void QuorvinPluginAudioProcessorEditor::setLiveMicGain(float gainDb)
{
    // One store: the audio thread derives the linear factor from the dB figure.
    const float db = std::isfinite(gainDb) ? std::clamp(gainDb, -60.0f, 12.0f) : -12.0f;
    processorRef.liveMic.setGainDb(db);
    processorRef.settingChanged();
}

void QuorvinPluginAudioProcessorEditor::resetLiveMicStream()
{
    auto& source = processorRef.liveMic;
    source.resetRequested.store(true, std::memory_order_release);
    source.peakDb = -100.0f;
    source.rmsDb = -100.0f;
}

void QuorvinPluginAudioProcessorEditor::copyLiveMicDiagnostics()
{
    juce::SystemClipboard::copyTextToClipboard(liveMicTab.buildDiagnosticsText());
}
