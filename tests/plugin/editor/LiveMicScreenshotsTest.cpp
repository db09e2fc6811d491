// The Live Mic page's picture for the README, against the real engine and the stand-in
// phone of tests/blackbox/test_editor_live_mic.py (which runs it when QV_SCREENSHOT_DIR is
// set): the whole window of an instance whose engine lease is up while the phone streams.

#include "GuiTestMain.h"
#include "HostAudio.h"
#include "MessageThreadWait.h"
#include "PhoneControl.h"
#include "WindowScreenshots.h"

#include "processor/PluginProcessor.h"
#include "editor/LiveMicTab.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <algorithm>

using qvtest::onMessageThread;

TEST(LiveMicScreenshots, StreamingWindow)
{
    // The skip returns from the test here, before the phone control or any window is created.
    if (qvtest::screenshotFolder() == juce::File())
        GTEST_SKIP() << "QV_SCREENSHOT_DIR is not set";
    qvtest::PhoneControl phone;
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    // JUCE components must be created and deleted on the message thread. The raw editor pointer is
    // owned by the test, which deletes it at the end.
    onMessageThread([&] {
        processor = std::make_unique<QuorvinPluginAudioProcessor>();
        editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
        editor->addToDesktop(0);
        editor->setVisible(true);
        editor->selectTab(2);
    });
    {
        // Lives in an inner scope so that the audio callback's player is gone before the processor
        // it refers to is destroyed.
        HostAudio audio(*processor);
        const auto waitFor = [](const std::function<bool()>& check) { return qvtest::waitOnMessageThread(check, 30000); };
        auto& page = editor->liveMicTab;

        ASSERT_TRUE(waitFor([&] { return processor->liveMic.header.load() != nullptr; }))
            << processor->liveMic.getSharedMemoryStatusText();
        ASSERT_TRUE(waitFor([&] { return editor->engineConnected && editor->engineStateText == "Engine Connected"; }))
            << editor->engineStateText;
        // The session has to be opened before the sine gives it audio.
        ASSERT_EQ(phone.send("start"), "ok");
        ASSERT_EQ(phone.send("sine"), "ok");
        // The picture needs the level and the waveform to have caught up, not just the Live state.
        // A half-scale sine peaks near -6 dB and 0.5, so -8 dB and 0.3 leave room for smoothing.
        ASSERT_TRUE(waitFor([&] {
            return page.pageState == LiveMicTab::State::Live && page.status.packetsReceived > 0 && page.meters.displayPeakDb > -8.0f
                   && *std::max_element(page.scopePoints.begin(), page.scopePoints.end()) > 0.3f;
        })) << page.getStateText();
        // Taken before the phone stops, while the page is still live.
        qvtest::writeWindowScreenshots(*editor, "livemic-phone-streaming");
        ASSERT_EQ(phone.send("stop"), "ok");
    }
    onMessageThread([&] {
        // The editor goes first, since it refers to its processor until its destructor has run.
        delete editor;
        processor.reset();
    });
}
