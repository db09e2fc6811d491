#include "editor/PluginEditor.h"

// The pairing payload, the pending pairing requests and their decisions.
void QuorvinPluginAudioProcessorEditor::fetchPairingPayload() {}
void QuorvinPluginAudioProcessorEditor::fetchPendingPairingRequests() {}
void QuorvinPluginAudioProcessorEditor::copyPairingInfo() {}
void QuorvinPluginAudioProcessorEditor::sendPairingDecision(const juce::String&, bool) {}
