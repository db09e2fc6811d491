// The road of a take from the phone to the Takes page, against the real engine: run by
// tests/blackbox/test_editor_takes.py inside its sandbox after the phone has uploaded the
// take named by QV_EXPECT_TITLE. The editor lists it, the newest take loads by itself, its
// waveform draws, Play runs the preview and moves the playhead, and Stop stops it.

#include "GuiTestMain.h"
#include "HostAudio.h"
#include "MessageThreadWait.h"
#include "WindowScreenshots.h"

#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using qvtest::onMessageThread;

namespace
{
constexpr int waitLimitMs = 20000;

bool waitFor(const std::function<bool()>& check)
{
    return qvtest::waitOnMessageThread(check, waitLimitMs);
}
} // namespace

TEST(TakesEndToEnd, UploadedTakeIsListedLoadedAndPlayed)
{
    const char* expected = std::getenv("QV_EXPECT_TITLE");
    ASSERT_NE(expected, nullptr) << "QV_EXPECT_TITLE names the uploaded take";
    const juce::String title = juce::String::fromUTF8(expected);

    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    onMessageThread([&] {
        processor = std::make_unique<QuorvinPluginAudioProcessor>();
        editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
    });
    ASSERT_NE(editor, nullptr);
    {
        HostAudio audio(*processor);
        auto& tab = editor->takesTab;

        // Listed once stable, and loaded by itself as the newest take.
        ASSERT_TRUE(waitFor([&] { return tab.takes.size() == 1 && tab.takes[0].title == title; }));
        ASSERT_TRUE(waitFor([&] { return tab.loadedTake.title == title; }));
        onMessageThread([&] {
            editor->selectTab(1);
            EXPECT_EQ(tab.takesList.getSelectedRow(), 0);
            EXPECT_TRUE(tab.playButton.isEnabled());
            EXPECT_TRUE(tab.dragButton.isEnabled());
        });

        // The waveform draws bars for the take's audio.
        ASSERT_TRUE(waitFor([&] { return tab.waveform.thumbnail.isFullyLoaded() && tab.waveform.thumbnail.getNumChannels() > 0; }));
        onMessageThread([&] {
            (void) tab.waveform.createComponentSnapshot(tab.waveform.getLocalBounds());
            const auto& peaks = tab.waveform.peaks;
            EXPECT_TRUE(std::any_of(peaks.begin(), peaks.end(), [](float v) { return v > 0.5f; }));
        });

        // Play moves the playhead while the host pulls audio; Stop brings it back to 0.
        onMessageThread([&] { tab.playButton.triggerClick(); });
        ASSERT_TRUE(waitFor([&] { return processor->previewPlaying.load() && tab.waveform.playheadSeconds > 0.3; }));
        EXPECT_GT(audio.outputPeak(), 0.1f);

        if (qvtest::screenshotFolder() != juce::File())
        {
            ASSERT_TRUE(waitFor([&] { return editor->engineConnected && editor->engineStateText == "Engine Connected"; }));
            qvtest::writeWindowScreenshots(*editor, "takes-playing");
        }

        onMessageThread([&] { tab.stopButton.triggerClick(); });
        ASSERT_TRUE(waitFor([&] { return ! processor->previewPlaying.load() && tab.waveform.playheadSeconds == 0.0; }));
    }
    onMessageThread([&] {
        delete editor;
        processor.reset();
    });
}
