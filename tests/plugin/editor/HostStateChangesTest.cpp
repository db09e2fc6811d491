// Every setting the saved state holds, changed through the editor's own controls (or the
// processor, for the loaded take), reaches the host once as a change of the plug-in's
// state, on the message thread; what changes nothing the host would save (the same value
// again, a restored state, opening the editor, a save) does not.

#include "GuiTestMain.h"

#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;

namespace
{
/** What a host's wrapper hears through the processor's listeners. */
struct HostEar final : juce::AudioProcessorListener
{
    std::atomic<int> stateChanges { 0 };
    std::atomic<int> offMessageThread { 0 };

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override
    {
        if (! details.nonParameterStateChanged)
            return;
        ++stateChanges;
        if (! juce::MessageManager::existsAndIsCurrentThread())
            ++offMessageThread;
    }
};

struct Hosted
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    HostEar ear;

    Hosted()
    {
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            processor->addListener(&ear);
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
        });
        letMessageLoopRun(200);
    }

    ~Hosted()
    {
        onMessageThread([&] {
            delete editor;
            processor->removeListener(&ear);
            processor.reset();
        });
    }

    /** How many state changes the host heard while action ran on the message thread. */
    int heardOver(const std::function<void(QuorvinPluginAudioProcessorEditor&, QuorvinPluginAudioProcessor&)>& action)
    {
        const int before = ear.stateChanges.load();
        onMessageThread([&] { action(*editor, *processor); });
        letMessageLoopRun(100);
        return ear.stateChanges.load() - before;
    }
};

void restore(QuorvinPluginAudioProcessor& p, const char* xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(*juce::parseXML(xml), block);
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

Take someTake(const char* id)
{
    Take t;
    t.takeId = id;
    t.title = id;
    t.createdAtMs = 1;
    t.audioMissing = true;
    return t;
}

using Action = std::function<void(QuorvinPluginAudioProcessorEditor&, QuorvinPluginAudioProcessor&)>;

struct Case
{
    const char* setting;
    const char* attribute; // in the state element
    Action change;
};
} // namespace

TEST(HostStateChanges, EveryChangedSettingReachesTheHostOnceOnTheMessageThread)
{
    ::setenv("QUORVIN_APPEARANCE", "light", 1);
    Hosted h;
    ASSERT_NE(h.editor, nullptr);
    EXPECT_EQ(h.ear.stateChanges.load(), 0) << "opening the editor (which stores its size) changes no setting";

    const Case cases[] = {
        { "gain", "liveMicGainDb", [](auto& e, auto&) { e.liveMicTab.gainSlider.setValue(-20.0, juce::sendNotificationSync); } },
        { "monitor", "liveMicMonitor", [](auto& e, auto&) { e.liveMicTab.monitorToggle.triggerClick(); } },
        { "mute", "liveMicMuted", [](auto& e, auto&) { e.liveMicTab.muteToggle.triggerClick(); } },
        { "safe mode", "liveMicSafe", [](auto& e, auto&) { e.liveMicTab.safeToggle.triggerClick(); } },
        { "auto-load", "autoLoad", [](auto& e, auto&) { e.settingsTab.autoLoadToggle.triggerClick(); } },
        { "take sync", "takeSyncPlayback", [](auto& e, auto&) { e.remoteTab.takeSyncToggle.triggerClick(); } },
        { "appearance", "appearanceMode", [](auto& e, auto&) { e.settingsTab.darkButton.triggerClick(); } },
        { "loaded take", "lastTakeId", [](auto&, auto& p) { p.loadTake(someTake("take-1")); } },
        { "editor size", "editorWidth", [](auto& e, auto&) { e.setSize(1200, 760); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.setting);
        juce::String before;
        onMessageThread([&] { before = h.processor->createStateXml()->getStringAttribute(c.attribute); });
        EXPECT_EQ(h.heardOver(c.change), 1);
        onMessageThread([&] { EXPECT_NE(h.processor->createStateXml()->getStringAttribute(c.attribute), before); });
        // The same value again changes nothing the host would save.
        EXPECT_EQ(h.heardOver([](auto& e, auto&) { e.liveMicTab.gainSlider.setValue(-20.0, juce::sendNotificationSync); }), 0);
    }
    EXPECT_EQ(h.ear.offMessageThread.load(), 0);
    ::unsetenv("QUORVIN_APPEARANCE");
}

TEST(HostStateChanges, ChangesTogetherAreToldOnceAndAValuePutBackIsToldToo)
{
    Hosted h;
    // A drag of the gain: many values within one turn of the message loop, one change told.
    EXPECT_EQ(h.heardOver([](auto& e, auto&) {
                  for (double db = -12.0; db >= -30.0; db -= 0.5)
                      e.liveMicTab.gainSlider.setValue(db, juce::sendNotificationSync);
              }),
              1);
    // Back to where the host last heard of it from: still a change from what it has.
    EXPECT_EQ(h.heardOver([](auto& e, auto&) { e.liveMicTab.gainSlider.setValue(-12.0, juce::sendNotificationSync); }), 1);
}

TEST(HostStateChanges, ARestoreIsNoChangeAndASaveSwallowsNone)
{
    Hosted h;
    // A restore changes every setting, and the open editor follows: none of it is told.
    EXPECT_EQ(h.heardOver([](auto&, auto& p) {
                  restore(p, "<QUORVIN_SETTINGS autoLoad=\"0\" takeSyncPlayback=\"1\" appearanceMode=\"dark\" "
                             "liveMicGainDb=\"-20\" liveMicMonitor=\"1\" liveMicMuted=\"1\" liveMicSafe=\"0\" "
                             "editorWidth=\"1300\" editorHeight=\"800\"/>");
              }),
              0);
    letMessageLoopRun(300);
    EXPECT_EQ(h.ear.stateChanges.load(), 0);

    // Asked for the state before it heard of a change (an undo step, an autosave), the host
    // is still told: only a user's save marks its session clean.
    EXPECT_EQ(h.heardOver([](auto& e, auto& p) {
                  e.liveMicTab.muteToggle.setToggleState(false, juce::sendNotificationSync);
                  juce::MemoryBlock saved;
                  p.getStateInformation(saved);
              }),
              1);
    // Saving alone changes nothing.
    EXPECT_EQ(h.heardOver([](auto&, auto& p) {
                  juce::MemoryBlock saved;
                  p.getStateInformation(saved);
              }),
              0);
}

TEST(HostStateChanges, AChangeFromAnotherThreadIsToldOnTheMessageThread)
{
    Hosted h;
    const int before = h.ear.stateChanges.load();
    std::thread other([&] {
        h.processor->liveMic.monitor.store(true);
        h.processor->settingChanged();
    });
    other.join();
    letMessageLoopRun(200);
    EXPECT_EQ(h.ear.stateChanges.load() - before, 1);
    EXPECT_EQ(h.ear.offMessageThread.load(), 0);
}
