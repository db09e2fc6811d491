#include "editor/PluginEditor.h"

// The take list, the preview transport and the loaded take's file.

void QuorvinPluginAudioProcessorEditor::syncTakesState()
{
    takes = processorRef.takeLibrary.getTakes();
    {
        const juce::ScopedLock lock(processorRef.stateLock);
        loadedTake = processorRef.loadedTake;
    }
    takesTab.playheadSeconds = 0.0;
    takesTab.repaint();
    repaint();
}

void QuorvinPluginAudioProcessorEditor::playPreview() {}
void QuorvinPluginAudioProcessorEditor::stopPreview() {}
void QuorvinPluginAudioProcessorEditor::revealLoadedTake() {}
