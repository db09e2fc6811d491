/*
 * Copies the take list and the loaded take from the processor into the Takes page, and controls
 * the preview transport. syncTakesState refreshes the list, waveform, buttons and selection
 * together, so they all describe the same copies. Play and stop share two atomic flags with the
 * processor: previewPlaying, and previewRewindPending, which carries a stop over to the next play.
 */
#include "editor/PluginEditor.h"

#include "takes/TakeAudioReader.h"

// The take list, the preview transport and the loaded take's file.

void QuorvinPluginAudioProcessorEditor::syncTakesState()
{
    takes = processorRef.takeLibrary.getTakes();
    {
        // The lock covers just the copy; everything below works on the editor's own loadedTake.
        const juce::ScopedLock lock(processorRef.stateLock);
        loadedTake = processorRef.loadedTake;
    }

    takesTab.takes = takes;
    // The list has to be told after takes was replaced, so that its row count matches the new
    // data.
    takesTab.takesList.updateContent();
    takesTab.repaint();

    takesTab.loadedTake = loadedTake;
    takesTab.playheadSeconds = 0.0;

    auto& view = takesTab.waveform;
    view.take = loadedTake;
    // The waveform reads the take through the same safe open as the preview.
    if (loadedTake.audioFile.existsAsFile() && ! loadedTake.loadFailed)
        view.thumbnail.setReader(TakeAudioReader::open(loadedTake.audioFile).release(), loadedTake.audioFile.hashCode64());
    else
        view.thumbnail.clear();
    view.playheadSeconds = 0.0;
    view.peaksDirty = true;
    // With reduced motion the waveform appears at full opacity at once; otherwise it starts
    // transparent and a 16 ms timer, about 60 ticks a second, drives the fade.
    if (QuorvinTheme::forComponent(view).reduceMotion)
    {
        view.fadeAlpha = 1.0f;
        view.stopTimer();
    }
    else
    {
        view.fadeAlpha = 0.0f;
        view.startTimer(16);
    }
    view.repaint();

    const bool loaded = loadedTake.takeId.isNotEmpty();
    const bool playable = loaded && ! loadedTake.audioMissing && ! loadedTake.loadFailed && loadedTake.audioFile.existsAsFile();
    takesTab.playButton.setEnabled(playable);
    takesTab.stopButton.setEnabled(playable);
    takesTab.dragButton.setEnabled(playable);
    bool folderExists = false;
    if (! loaded)
    {
        const auto folder = processorRef.takeLibrary.getDirectory();
        folderExists = folder != juce::File() && folder.exists();
    }
    // With no take loaded the button still works if the library folder exists, since
    // revealLoadedTake falls back to that folder.
    takesTab.revealButton.setEnabled(loaded || folderExists);

    takesTab.setDescription(takesTab.describeLoadedTake());

    for (size_t i = 0; i < takes.size(); ++i)
    {
        if (loaded && takes[i].takeId == loadedTake.takeId)
        {
            takesTab.takesList.selectRow(static_cast<int>(i), true, true);
            break;
        }
    }
    takesTab.repaint();

    if (currentTab == 0 && ! takes.empty() && engineConnected)
        selectTab(1);

    const int strip = std::min(getHeight(), 28);
    if (strip > 0 && getWidth() > 0)
        repaint(0, getHeight() - strip, getWidth(), strip);
}

void QuorvinPluginAudioProcessorEditor::playPreview()
{
    if (processorRef.previewReaderSource == nullptr)
        return;
    auto& transport = processorRef.transport;
    // exchange reads and clears the flag in one step, so one stop causes one rewind.
    bool rewind = processorRef.previewRewindPending.exchange(false);
    if (! rewind)
    {
        const double length = transport.getLengthInSeconds();
        // A preview within 10 ms of its end starts over: for a 12 s take, position 11.995 rewinds
        // and 11.9 resumes. A length of zero never counts as the end.
        if (length > 0.0 && transport.getCurrentPosition() >= length - 0.01)
            rewind = true;
    }
    if (rewind)
        transport.setPosition(0.0);
    transport.start();
    processorRef.previewPlaying.store(true, std::memory_order_release);
}

// Only sets flags and leaves the transport's position alone; playPreview rewinds if the request is
// still pending.
void QuorvinPluginAudioProcessorEditor::stopPreview()
{
    processorRef.previewPlaying.store(false, std::memory_order_release);
    processorRef.previewRewindPending.store(true, std::memory_order_release);
}

void QuorvinPluginAudioProcessorEditor::revealLoadedTake()
{
    if (loadedTake.audioFile.existsAsFile())
    {
        revealInFileManager(loadedTake.audioFile);
        return;
    }
    revealInFileManager(processorRef.takeLibrary.getDirectory());
}
