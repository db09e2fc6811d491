#include "editor/PluginEditor.h"

// The Live Mic status poll, the monitor controls and the stream's diagnostics.
void QuorvinPluginAudioProcessorEditor::fetchLiveMicStatus() {}
void QuorvinPluginAudioProcessorEditor::stopLiveMic() {}
void QuorvinPluginAudioProcessorEditor::setLiveMicGain(float) {}
void QuorvinPluginAudioProcessorEditor::resetLiveMicStream() {}
void QuorvinPluginAudioProcessorEditor::copyLiveMicDiagnostics() {}
