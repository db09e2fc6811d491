#include "editor/PluginEditor.h"

// The engine status check, the offline handling and the Settings page's engine actions.
void QuorvinPluginAudioProcessorEditor::checkEngineStatus() {}
void QuorvinPluginAudioProcessorEditor::handleEngineOffline(const EngineLifecycleManager::Snapshot&) {}
void QuorvinPluginAudioProcessorEditor::startEngine() {}
void QuorvinPluginAudioProcessorEditor::revealRecordingsFolder() {}
void QuorvinPluginAudioProcessorEditor::copyEngineDiagnostics() {}
