// The Live Mic page in-process (under our own Xvfb): its states with their texts, pill
// colours, well messages and controls; the monitor card's layout; the controls reaching
// the monitor source and the host state; a stored gain surviving the page; the meter
// timer following the stream; the diagnostics call-out and the copy; and screenshots.

#include "GuiTestMain.h"
#include "LiveMicRingFixture.h"
#include "MessageThreadWait.h"
#include "PictureFolder.h"

#include "processor/PluginProcessor.h"
#include "editor/LiveMicDiagnosticsPanel.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <functional>

using LiveMicMonitorDisplay::Tone;
using qvtest::letMessageLoopRun;
using qvtest::LiveMicRing;
using qvtest::onMessageThread;
using qvtest::waitOnMessageThread;
using State = LiveMicTab::State;

namespace
{
// Holds a processor with its editor opened on the Live Mic page, plus a ring that a test can
// publish in the processor's source. Creation and destruction both run on the message thread, as
// JUCE components require.
struct LiveMicEditor
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    // A raw pointer that the destructor deletes. A test that closes the editor itself must set
    // this to nullptr, which makes the later delete do nothing.
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    LiveMicRing ring;

    // The prepare callback runs after the processor exists but before its editor does, so stored
    // settings are in place when the page is built. With onScreen the editor also gets a window of
    // its own.
    explicit LiveMicEditor(const std::function<void(QuorvinPluginAudioProcessor&)>& prepare = {}, bool onScreen = false)
    {
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            if (prepare)
                prepare(*processor);
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
            // Tab 2 is the page under test; the tests move to tab 0 when they need it hidden.
            editor->selectTab(2);
            if (onScreen)
            {
                editor->addToDesktop(0);
                editor->setVisible(true);
            }
        });
    }

    ~LiveMicEditor()
    {
        // The order matters: the editor has to go before its processor, and the ring is withdrawn
        // while the processor's source still exists. The ring member itself is destroyed after
        // this body has run.
        onMessageThread([&] {
            delete editor;
            ring.publishIn(processor->liveMic, false);
            processor.reset();
        });
        // Gives messages posted during the teardown a chance to be delivered before the next test
        // starts.
        letMessageLoopRun();
    }

    // The accessors are const yet hand out mutable objects, because constness of the fixture
    // doesn't reach through its pointers.
    LiveMicTab& page() const { return editor->liveMicTab; }
    LiveMicMonitorSource& source() const { return processor->liveMic; }
    void map(bool mapped) const { ring.publishIn(processor->liveMic, mapped); }

    // Returns the saved state as XML text. It skips the 8 bytes ahead of the text and drops the
    // one byte after it, so a block of 109 bytes gives 100 bytes of text. The block must hold at
    // least 9 bytes.
    juce::String hostState() const
    {
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        return juce::String::fromUTF8(static_cast<const char*>(state.getData()) + 8, static_cast<int>(state.getSize()) - 9);
    }
};

// The base record for most cases: with the ring mapped and its header at version 3, it puts the
// page into the Live state. Tests copy it and change the fields they are about. Fields not set
// here keep their constructed values.
LiveMicStatusData streamingRecord()
{
    LiveMicStatusData d;
    d.engineConnected = true;
    d.isStreaming = d.active = true;
    d.state = "streaming";
    d.activeRoute = "wifi_lan";
    d.estimatedLatencyMs = 120;
    // Loss is a fraction, not a percentage: 0.0123 reads as 1.2 percent in the page's description.
    d.packetLossPercent = 0.0123f;
    d.ipcExpectedVersion = 3;
    d.ipcValid = true;
    return d;
}

// Lists the visible controls in the fixed order of the table, so expected lists must use the same
// order. It asks isVisible, the component's own flag, and not isShowing, so it also works for an
// editor that was not put on the desktop.
juce::StringArray visibleControls(const LiveMicTab& page)
{
    juce::StringArray names;
    const std::pair<const juce::Component*, const char*> controls[] = {
        { &page.retryEngineButton, "retry" }, { &page.stopButton, "stop" },   { &page.monitorToggle, "monitor" },
        { &page.muteToggle, "mute" },         { &page.safeToggle, "safe" },   { &page.gainSlider, "gain" },
        { &page.resetButton, "reset" },       { &page.copyButton, "copy" },   { &page.diagnosticsButton, "diagnostics" },
    };
    for (const auto& [c, name] : controls)
        if (c->isVisible())
            names.add(name);
    return names;
}

// Looks at direct children only, so the parent passed in must be the component that the call-outs
// were added to.
int callOutsIn(const juce::Component& parent)
{
    int n = 0;
    for (auto* child : parent.getChildren())
        if (dynamic_cast<juce::CallOutBox*>(child) != nullptr)
            ++n;
    return n;
}

// Finds the panel through the box's first child, and returns nullptr when no call-out is open or
// when its content is something else.
LiveMicDiagnosticsPanel* openPanel(const juce::Component& parent)
{
    for (auto* child : parent.getChildren())
        if (auto* box = dynamic_cast<juce::CallOutBox*>(child))
            if (auto* panel = dynamic_cast<LiveMicDiagnosticsPanel*>(box->getChildComponent(0)))
                return panel;
    return nullptr;
}

// Two reports built a moment apart differ in their time, so the text from the last timestamp label
// onwards is cut before comparing. Text without the label comes back whole.
juce::String withoutTimestamp(const juce::String& report)
{
    return report.upToLastOccurrenceOf("Timestamp: ", false, false);
}
} // namespace

TEST(LiveMicPage, StatesWithTheirTextsPillsMessagesAndControls)
{
    LiveMicEditor f;
    const juce::StringArray all { "monitor", "mute", "safe", "gain", "reset", "copy", "diagnostics" };
    auto withStop = all;
    // Stop goes to the front because visibleControls lists it ahead of the monitor toggle.
    withStop.insert(0, "stop");

    struct Case
    {
        const char* name;
        bool mapped;
        uint32_t headerVersion;
        // Changes laid over streamingRecord; an empty function leaves the stream running, so the
        // cases without one show that a missing mapping or an old header outranks a live stream.
        std::function<void(LiveMicStatusData&)> record;
        State state;
        Tone pill;
        const char* wellTitle;
        juce::StringArray controls;
    };
    // A restart is asked for on either of two signs: the engine reports the memory as invalid, or
    // the mapped header has version 2 where 3 is expected. An expected version of 0 switches the
    // first sign off. The last two cases mark the timeout limit: a packet 3000 ms old is still
    // Live, 3001 ms is Timed Out. Stop is offered in those two states alone.
    const Case cases[] = {
        { "offline", true, 3, [](auto& d) { d.engineConnected = false; }, State::EngineOffline, Tone::Danger, "Engine offline", { "retry" } },
        { "unmapped", false, 3, {}, State::BridgeUnavailable, Tone::Danger, "Audio bridge unavailable", all },
        { "engine says invalid", true, 3, [](auto& d) { d.ipcValid = false; }, State::RestartRequired, Tone::Warning, "Restart required", all },
        { "no expected version", true, 3, [](auto& d) { d.ipcValid = false, d.ipcExpectedVersion = 0, d.isStreaming = false; },
          State::Ready, Tone::TextTertiary, "Waiting for your phone", all },
        { "old header", true, 2, {}, State::RestartRequired, Tone::Warning, "Restart required", all },
        { "idle", true, 3, [](auto& d) { d.isStreaming = false, d.state = "idle"; }, State::Ready, Tone::TextTertiary,
          "Waiting for your phone", all },
        { "starting", true, 3, [](auto& d) { d.isStreaming = false, d.state = "starting"; }, State::Ready, Tone::TextTertiary,
          "Waiting for your phone", all },
        { "stopped", true, 3, [](auto& d) { d.isStreaming = false, d.state = "stopped"; }, State::Ready, Tone::TextTertiary,
          "Waiting for your phone", all },
        { "engine timed out", true, 3, [](auto& d) { d.isStreaming = false, d.state = "timed_out"; }, State::TimedOut, Tone::Warning,
          "Stream timed out", withStop },
        { "last packet 3000 ms ago", true, 3, [](auto& d) { d.lastPacketAgeMs = 3000; }, State::Live, Tone::Success, "", withStop },
        { "last packet 3001 ms ago", true, 3, [](auto& d) { d.lastPacketAgeMs = 3001; }, State::TimedOut, Tone::Warning,
          "Stream timed out", withStop },
    };
    // Indexed by the numeric value of State, so the first four enumerators must keep this order.
    // The two states for bridge and restart lie beyond it and take their text from the monitor
    // source.
    const char* texts[] = { "Engine Offline", "Ready", "Live", "Timed Out" };
    onMessageThread([&] {
        auto& page = f.page();
        for (const auto& c : cases)
        {
            // Header and mapping are in place before updateStatus, since the expected state
            // depends on them as well as on the record.
            f.ring.data->version = c.headerVersion;
            f.map(c.mapped);
            auto record = streamingRecord();
            if (c.record)
                c.record(record);
            // One page goes through all the cases in turn, so each update must also undo what the
            // previous state showed or hid.
            page.updateStatus(record);

            EXPECT_EQ(page.pageState, c.state) << c.name;
            const auto stateIndex = static_cast<int>(c.state);
            const auto want = stateIndex < 4 ? juce::String(texts[stateIndex]) : f.source().getSharedMemoryStatusText();
            EXPECT_EQ(page.getStateText(), want) << c.name;
            EXPECT_EQ(LiveMicMonitorDisplay::pillTone(static_cast<int32_t>(page.pageState)), c.pill) << c.name;
            // The first part of the message is its title; it is empty for a live stream, where the
            // well has the scope to show.
            EXPECT_EQ(LiveMicMonitorDisplay::wellMessage(page).first, c.wellTitle) << c.name;
            EXPECT_EQ(visibleControls(page).joinIntoString(","), c.controls.joinIntoString(",")) << c.name;
        }
        f.ring.data->version = 3;
    });
}

TEST(LiveMicPage, MessagesRouteLineTilesAndDescription)
{
    LiveMicEditor f;
    onMessageThread([&] {
        auto& page = f.page();
        f.map(true);

        // This record is changed step by step below, so each check builds on the changes before
        // it.
        auto record = streamingRecord();
        page.updateStatus(record);
        EXPECT_EQ(page.getDescription(), "Live Mic Live. Latency 120 milliseconds, packet loss 1.2 percent.");
        // The separator is a middle dot written as UTF-8 bytes, hence fromUTF8. Rate, channels and
        // mode come from fields that streamingRecord leaves at their constructed values.
        EXPECT_EQ(LiveMicMonitorDisplay::routeLine(page), juce::String::fromUTF8("Wi-Fi  \xc2\xb7  48 kHz mono  \xc2\xb7  Balanced mode"));

        // With no route in the record, the page falls back on the one written in the ring.
        record.activeRoute = "";
        f.ring.setRoute("usb_tether");
        record.channels = 2;
        record.sampleRate = 44100;
        record.latencyMode = "low";
        page.updateStatus(record);
        EXPECT_EQ(LiveMicMonitorDisplay::routeLine(page), juce::String::fromUTF8("USB tether  \xc2\xb7  44.1 kHz stereo  \xc2\xb7  Low mode"));

        // A route without a display name of its own is shown as it was sent. The format and mode
        // parts are dropped once the stream isn't running.
        record.activeRoute = "Ethernet";
        record.isStreaming = false;
        page.updateStatus(record);
        EXPECT_EQ(LiveMicMonitorDisplay::routeLine(page), "Ethernet");
        // The state field still says streaming here; isStreaming being false is what makes the
        // page Ready.
        EXPECT_EQ(page.getDescription(), "Live Mic Ready.");
        // Without a stream the level and the tiles show a dash in the faint tone, not the last
        // numbers, which would look current.
        EXPECT_EQ(LiveMicMonitorDisplay::levelText(page).text, "-");
        for (const auto& tile : LiveMicMonitorDisplay::tiles(page))
        {
            EXPECT_EQ(tile.value, "-") << tile.label;
            EXPECT_EQ(tile.tone, Tone::TextTertiary) << tile.label;
        }

        struct TileCase
        {
            int latency, buffer, jitter;
            float loss;
            Tone latencyTone, lossTone, bufferTone, jitterTone;
            const char* lossText;
        };
        // Limits are inclusive on the calmer side: latency 150 is normal, 151 to 300 a warning,
        // 301 danger. Jitter changes at 21 and 41 in the same way. Buffer warns from 401 but turns
        // to danger only above 1000000000. Loss of 0.05 is still a warning and 0.06 is danger; as
        // text, 0.005 becomes 0.50.
        const TileCase tiles[] = {
            { 150, 400, 20, 0.005f, Tone::Text, Tone::Text, Tone::Text, Tone::Text, "0.50" },
            { 151, 401, 21, 0.02f, Tone::Warning, Tone::Warning, Tone::Warning, Tone::Warning, "2.00" },
            { 301, 1000000001, 41, 0.06f, Tone::Danger, Tone::Danger, Tone::Danger, Tone::Danger, "6.00" },
            { 300, 1000000000, 40, 0.05f, Tone::Warning, Tone::Warning, Tone::Warning, Tone::Warning, "5.00" },
        };
        for (const auto& t : tiles)
        {
            auto live = streamingRecord();
            live.estimatedLatencyMs = t.latency;
            live.pluginBufferFillMs = t.buffer;
            live.jitterMs = t.jitter;
            live.packetLossPercent = t.loss;
            page.updateStatus(live);
            // The tiles are addressed by position, so their order is part of what is checked here.
            const auto got = LiveMicMonitorDisplay::tiles(page);
            EXPECT_EQ(got[0].label, "Latency");
            EXPECT_EQ(got[0].value, juce::String(t.latency));
            EXPECT_EQ(got[0].unit, "ms");
            EXPECT_EQ(got[0].tone, t.latencyTone) << t.latency;
            EXPECT_EQ(got[1].label, "Packet loss");
            EXPECT_EQ(got[1].value, t.lossText);
            EXPECT_EQ(got[1].unit, "%");
            EXPECT_EQ(got[1].tone, t.lossTone) << t.loss;
            EXPECT_EQ(got[2].label, "Buffer");
            EXPECT_EQ(got[2].tone, t.bufferTone) << t.buffer;
            EXPECT_EQ(got[3].label, "Jitter");
            EXPECT_EQ(got[3].tone, t.jitterTone) << t.jitter;
        }
    });
}

TEST(LiveMicPage, MonitorCardLayout)
{
    LiveMicEditor f;
    onMessageThread([&] {
        auto& page = f.page();
        page.setSize(1088, 600);
        f.map(true);
        page.updateStatus(streamingRecord());
        // The card is 340 wide at the right edge with 20 of padding, which puts its content at x =
        // 768 and makes it 300 wide.
        const int x = 1088 - 340 + 20;
        EXPECT_EQ(page.monitorPanelBounds, juce::Rectangle<int>(748, 0, 340, 600));
        // 1088 - 340 leaves 748, and a gap of 16 between the two panels makes this 732.
        EXPECT_EQ(page.livePanelBounds, juce::Rectangle<int>(0, 0, 732, 600));
        EXPECT_EQ(page.gainLabelBounds, juce::Rectangle<int>(x, 76, 300, 18));
        EXPECT_EQ(page.gainSlider.getBounds(), juce::Rectangle<int>(x, 100, 300, 28));
        // The three toggle rows are 56 high and start 57 apart, at 147, 204 and 261, which leaves
        // one pixel between them.
        EXPECT_EQ(page.monitorToggle.getBounds(), juce::Rectangle<int>(x, 147, 300, 56));
        EXPECT_EQ(page.muteToggle.getBounds(), juce::Rectangle<int>(x, 204, 300, 56));
        EXPECT_EQ(page.safeToggle.getBounds(), juce::Rectangle<int>(x, 261, 300, 56));
        // Reset and stop share the row: 146 + 8 + 146 fills the 300. Reset keeps its half even
        // when stop is hidden.
        EXPECT_EQ(page.resetButton.getBounds(), juce::Rectangle<int>(x, 337, 146, 32));
        EXPECT_EQ(page.stopButton.getBounds(), juce::Rectangle<int>(x + 154, 337, 146, 32));
        // Overlaps the monitor toggle's row, which works because the offline state shows retry and
        // hides the other controls.
        EXPECT_EQ(page.retryEngineButton.getBounds(), juce::Rectangle<int>(x, 140, 300, 32));
        // The bottom row ends at 580, which keeps the same padding of 20 from the lower edge of
        // 600.
        EXPECT_EQ(page.diagnosticsButton.getBounds(), juce::Rectangle<int>(x, 548, 120, 32));
        EXPECT_EQ(page.copyButton.getBounds(), juce::Rectangle<int>(x + 300 - 88, 548, 88, 32));
        // The left panel is stacked from the bottom: stats end at 580, the level sits 20 above
        // them (428 + 60 = 488), and the scope takes the height that remains, ending 16 above the
        // level at 412.
        EXPECT_EQ(page.statsBounds, juce::Rectangle<int>(20, 508, 692, 72));
        EXPECT_EQ(page.levelBounds, juce::Rectangle<int>(20, 428, 692, 60));
        EXPECT_EQ(page.scopeBounds, juce::Rectangle<int>(20, 76, 692, 336));

        // A narrow page: nothing is ever negative.
        page.setSize(300, 60);
        // 300 is less than the card's own 340, so the width left for this panel would be negative
        // and has to stop at 0.
        EXPECT_EQ(page.livePanelBounds.getWidth(), 0);
        EXPECT_GE(page.scopeBounds.getHeight(), 0);
        EXPECT_GE(page.copyButton.getWidth(), 0);
    });
}

TEST(LiveMicPage, ControlsStyledAndDescribed)
{
    LiveMicEditor f;
    onMessageThread([&] {
        auto& page = f.page();
        EXPECT_EQ(styleOf(page.retryEngineButton), "primary");
        EXPECT_EQ(page.retryEngineButton.getProperties()["icon"].toString(), "refresh");
        EXPECT_EQ(styleOf(page.resetButton), "secondary");
        EXPECT_EQ(page.resetButton.getTooltip(), "Flush buffers and resynchronise the stream");
        EXPECT_EQ(styleOf(page.stopButton), "danger");
        EXPECT_EQ(styleOf(page.copyButton), "ghost");
        EXPECT_EQ(page.copyButton.getProperties()["icon"].toString(), "copy");
        EXPECT_EQ(page.copyButton.getTooltip(), "Copy diagnostics to the clipboard");
        EXPECT_EQ(styleOf(page.diagnosticsButton), "ghost");
        EXPECT_EQ(page.monitorToggle.getProperties()["description"].toString(), "Send phone audio to this plugin's output");
        EXPECT_EQ(page.muteToggle.getProperties()["description"].toString(), "Silence the monitor, keep the stream running");
        EXPECT_EQ(page.safeToggle.getProperties()["description"].toString(), "Limit the output level to protect your ears");
        // The slider covers -60 to 6 dB, a narrower range than the monitor source accepts, which
        // goes up to 12.
        EXPECT_EQ(page.gainSlider.getMinimum(), -60.0);
        EXPECT_EQ(page.gainSlider.getMaximum(), 6.0);
        EXPECT_DOUBLE_EQ(page.gainSlider.getInterval(), 0.1);
        EXPECT_EQ(page.gainSlider.getTextValueSuffix(), " dB");
        EXPECT_EQ(page.gainSlider.getDoubleClickReturnValue(), 0.0);
        // No record has been given to the page yet, so it must start out as offline.
        EXPECT_EQ(page.pageState, State::EngineOffline);
    });
}

TEST(LiveMicPage, OpeningTheEditorKeepsTheStoredGain)
{
    struct Case
    {
        float stored;
        double shown;
    };
    // The slider can't show all stored gains exactly: 10 and 12 stop at its maximum of 6, and 0.25
    // and -33.33 go to the nearest step of 0.1. Showing them must not write the altered value
    // back.
    const Case cases[] = { { 10.0f, 6.0 }, { 0.25f, 0.3 }, { -12.0f, -12.0 }, { -60.0f, -60.0 }, { 12.0f, 6.0 }, { -33.33f, -33.3 } };
    for (const auto& c : cases)
    {
        LiveMicEditor f([&](QuorvinPluginAudioProcessor& p) {
            p.liveMic.gainDb.store(c.stored);
        });
        // A change notice that the slider posts while being set up would arrive here, so the
        // stored gain is checked after the loop has run.
        letMessageLoopRun();
        onMessageThread([&] {
            // The shown value has been snapped to a step of 0.1 in floating point, so a tiny
            // tolerance is needed, whereas the stored gain must match exactly.
            EXPECT_NEAR(f.page().gainSlider.getValue(), c.shown, 1e-9) << c.stored;
            EXPECT_EQ(f.source().gainDb.load(), c.stored);
            // Decibels to a factor: -60 gives 10^-3 = 0.001, so the bottom of the range is very
            // quiet but not silence.
            EXPECT_EQ(f.source().gainLinear(), std::pow(10.0f, c.stored / 20.0f));
            const auto xml = juce::parseXML(f.hostState());
            // A failed ASSERT leaves just this lambda; it is here so that the next line doesn't
            // use a null document.
            ASSERT_NE(xml, nullptr);
            EXPECT_EQ(static_cast<float>(xml->getDoubleAttribute("liveMicGainDb")), c.stored) << f.hostState();
        });
    }
}

TEST(LiveMicPage, GainActionClampsAndConverts)
{
    LiveMicEditor f;
    onMessageThread([&] {
        struct Case
        {
            float in, stored;
        };
        // Values that aren't finite become -12, including infinity, which is not clamped to the
        // maximum. Finite ones are held within -60 to 12, so 12 passes although the slider itself
        // ends at 6.
        const Case cases[] = { { std::nanf(""), -12.0f }, { INFINITY, -12.0f }, { -80.0f, -60.0f }, { 20.0f, 12.0f }, { -6.0f, -6.0f }, { 12.0f, 12.0f } };
        for (const auto& c : cases)
        {
            f.page().onGainChanged(c.in);
            EXPECT_EQ(f.source().gainDb.load(), c.stored) << c.in;
            EXPECT_FLOAT_EQ(f.source().gainLinear(), std::pow(10.0f, c.stored / 20.0f)) << c.in;
        }
    });
}

TEST(LiveMicPage, ControlsReachTheMonitorSourceAndTheHostState)
{
    LiveMicEditor f;
    onMessageThread([&] {
        f.map(true);
        f.page().updateStatus(streamingRecord());
        // triggerClick posts a message instead of clicking at once, so the results are checked in
        // a later block, after the loop has run.
        f.page().monitorToggle.triggerClick();
        f.page().muteToggle.triggerClick();
        f.page().safeToggle.triggerClick();
    });
    letMessageLoopRun();
    onMessageThread([&] {
        auto& page = f.page();
        // One click flips each toggle, so the starting values were monitor off, mute off and safe
        // on.
        EXPECT_TRUE(f.source().monitor.load());
        EXPECT_TRUE(f.source().muted.load());
        EXPECT_FALSE(f.source().safe.load());

        // A synchronous notification runs the slider's callback before setValue returns, so the
        // source can be checked right away.
        page.gainSlider.setValue(-3.0, juce::sendNotificationSync);
        EXPECT_FLOAT_EQ(f.source().gainDb.load(), -3.0f);
        EXPECT_FLOAT_EQ(f.source().gainLinear(), std::pow(10.0f, -3.0f / 20.0f));

        const auto state = f.hostState();
        EXPECT_TRUE(state.contains("liveMicMonitor=\"1\"")) << state;
        EXPECT_TRUE(state.contains("liveMicMuted=\"1\"")) << state;
        EXPECT_TRUE(state.contains("liveMicSafe=\"0\"")) << state;
        // The closing quote is left out because the number may be written with decimals.
        EXPECT_TRUE(state.contains("liveMicGainDb=\"-3")) << state;

        // Levels away from rest and a cleared request flag, so that the checks after the click can
        // succeed only through the reset.
        f.source().peakDb = -4.0f;
        f.source().rmsDb = -9.0f;
        f.source().resetRequested.store(false);
        page.resetButton.triggerClick();
    });
    letMessageLoopRun();
    onMessageThread([&] {
        EXPECT_TRUE(f.source().resetRequested.load());
        // -100 dB is the resting level of the meters.
        EXPECT_EQ(static_cast<float>(f.source().peakDb), -100.0f);
        EXPECT_EQ(static_cast<float>(f.source().rmsDb), -100.0f);

        // Values pushed in by the processor run no callback.
        f.page().monitorToggle.setToggleState(false, juce::dontSendNotification);
        EXPECT_TRUE(f.source().monitor.load());
    });
}

TEST(LiveMicPage, MeterTimerFollowsTheStream)
{
    // Put on screen, because the meters run for a page that is being shown.
    LiveMicEditor f({}, true);
    onMessageThread([&] {
        auto& source = f.source();
        f.map(true);
        // Marks the ring as carrying audio. Together with the streaming record this lets the
        // timer's ticks copy the scope.
        f.ring.data->activeFlag = 1;
        for (int i = 0; i < 128; ++i)
            source.scope[i] = std::sin(static_cast<float>(i) * 0.2f);
        source.peakDb = -3.0f;
        source.rmsDb = -12.0f;
        f.page().updateStatus(streamingRecord());
        EXPECT_TRUE(f.page().isTimerRunning());
    });
    // Waits for a tick instead of a fixed time. Point 21 comes from sample 10, which is sin(2.0),
    // about 0.91; the first points would prove nothing, since sample 0 is zero anyway.
    ASSERT_TRUE(waitOnMessageThread([&] { return f.page().scopePoints[21] != 0.0f; }));
    onMessageThread([&] {
        auto& page = f.page();
        EXPECT_FLOAT_EQ(page.meters.displayPeakDb, -3.0f);
        EXPECT_FLOAT_EQ(page.meters.displayRmsDb, -12.0f);
        // The page holds two points for a sample, so points 20 and 21 both carry sample 10.
        EXPECT_FLOAT_EQ(page.scopePoints[20], static_cast<float>(f.source().scope[10]));
        EXPECT_FLOAT_EQ(page.scopePoints[21], static_cast<float>(f.source().scope[10]));
        EXPECT_EQ(LiveMicMonitorDisplay::levelText(page).text, "Hot   -3.0 dBFS peak");

        // Another tab stops the meters; coming back starts them again.
        f.editor->selectTab(0);
        // Leaving the tab is enough to stop the timer, although the stream's record hasn't
        // changed.
        EXPECT_FALSE(page.isTimerRunning());
        f.editor->selectTab(2);
        EXPECT_TRUE(page.isTimerRunning());

        // The ring goes idle: the scope is flat.
        f.ring.data->activeFlag = 0;
    });
    // The record still says streaming, so the timer keeps running and it is one of its ticks that
    // clears the points.
    ASSERT_TRUE(waitOnMessageThread([&] { return f.page().scopePoints[21] == 0.0f; }));
    onMessageThread([&] {
        auto& page = f.page();
        auto stopped = streamingRecord();
        stopped.isStreaming = false;
        stopped.state = "stopped";
        page.updateStatus(stopped);
        // Ending the stream stops the timer, so no later tick could let the levels fall. They have
        // to drop to rest at once, the held peak included.
        EXPECT_FALSE(page.isTimerRunning());
        EXPECT_EQ(page.meters.displayPeakDb, -100.0f);
        EXPECT_EQ(page.meters.peakHoldDb, -100.0f);
        EXPECT_EQ(page.pageState, State::Ready);
    });
}

TEST(LiveMicPage, DiagnosticsCallOutOpensOnceCopiesAndCloses)
{
    LiveMicEditor f({}, true);
    // A SafePointer turns null when its component is deleted, which lets the waits below see a
    // call-out go without touching freed memory.
    juce::Component::SafePointer<juce::CallOutBox> first;
    onMessageThread([&] {
        f.map(true);
        f.page().updateStatus(streamingRecord());
        f.page().diagnosticsButton.triggerClick();
    });
    letMessageLoopRun();
    onMessageThread([&] {
        first = f.page().diagnosticsBox;
        ASSERT_NE(first.getComponent(), nullptr);
        EXPECT_EQ(callOutsIn(*f.editor), 1);
        auto* panel = openPanel(*f.editor);
        ASSERT_NE(panel, nullptr);
        // Both sides are built from the same record at slightly different times, so the timestamps
        // are left out.
        EXPECT_EQ(withoutTimestamp(panel->textView.getText()), withoutTimestamp(f.page().buildDiagnosticsText()));
        EXPECT_EQ(panel->getWidth(), 440);
        EXPECT_EQ(panel->getHeight(), 460);
        // With margins of 18 the text is 440 - 36 = 404 wide. It ends at 390, the button follows
        // 12 below, and that ends at 422 across and 442 down, again 18 from the edges.
        EXPECT_EQ(panel->textView.getBounds(), juce::Rectangle<int>(18, 66, 404, 324));
        EXPECT_EQ(panel->copyButton.getBounds(), juce::Rectangle<int>(272, 402, 150, 40));
        EXPECT_EQ(styleOf(panel->copyButton), "primary");
        EXPECT_TRUE(panel->textView.isReadOnly());

        // A newer record: reopening shows the newer text in the only call-out.
        auto record = streamingRecord();
        record.packetsReceived = 4242;
        f.page().updateStatus(record);
        f.page().openDiagnosticsPanel();
    });
    // The replaced call-out is deleted by a later message, so the test waits for it to go before
    // counting what is left.
    EXPECT_TRUE(waitOnMessageThread([&] { return first == nullptr; }));
    onMessageThread([&] {
        EXPECT_EQ(callOutsIn(*f.editor), 1);
        auto* panel = openPanel(*f.editor);
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(panel->textView.getText().contains("Packets Received: 4242\n"));

        // Copy builds the report anew.
        juce::SystemClipboard::copyTextToClipboard("before");
        auto record = streamingRecord();
        record.packetsReceived = 5151;
        // The panel was opened with 4242 and is not reopened. Finding 5151 in the copy shows that
        // the button asks the page for a new report and doesn't copy the text on display.
        f.page().updateStatus(record);
        panel->copyButton.triggerClick();
    });
    letMessageLoopRun();
    onMessageThread([&] {
        const auto copied = juce::SystemClipboard::getTextFromClipboard();
        EXPECT_TRUE(copied.contains("Packets Received: 5151\n")) << copied;
        EXPECT_EQ(withoutTimestamp(copied), withoutTimestamp(f.page().buildDiagnosticsText()));

        // A palette change recolours the open panel.
        f.processor->appearanceMode.store(AppearanceMode::Dark);
        f.editor->refreshAppearance();
        const auto dark = QuorvinTheme::makePalette(AppearanceMode::Dark, f.editor->systemAppearance);
        auto* panel = openPanel(*f.editor);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->textView.findColour(juce::TextEditor::backgroundColourId), dark.well);
        EXPECT_EQ(panel->textView.findColour(juce::TextEditor::textColourId), dark.text);
        f.processor->appearanceMode.store(AppearanceMode::Light);
        f.editor->refreshAppearance();
        const auto light = QuorvinTheme::makePalette(AppearanceMode::Light, f.editor->systemAppearance);
        // Uses the same panel pointer as before: the open panel is recoloured in place and not
        // replaced.
        EXPECT_EQ(panel->textView.findColour(juce::TextEditor::backgroundColourId), light.well);
        // Now follows the second call-out, as the pointer became null when the first one was
        // deleted.
        first = f.page().diagnosticsBox;

        // Closing the editor closes the call-out.
        delete f.editor;
        // Keeps the fixture's destructor from deleting the editor a second time.
        f.editor = nullptr;
    });
    // The condition looks at the SafePointer alone, since the page and the editor no longer exist.
    EXPECT_TRUE(waitOnMessageThread([&] { return first == nullptr; }));
}

TEST(LiveMicPage, CopyPutsTheWholeReportOnTheClipboard)
{
    LiveMicEditor f;
    onMessageThread([&] {
        // A constructed record means an engine that isn't connected. The copy button is hidden in
        // that state, but triggerClick still reaches its callback.
        f.page().updateStatus(LiveMicStatusData {});
        f.page().copyButton.triggerClick();
    });
    letMessageLoopRun();
    onMessageThread([&] {
        const auto copied = juce::SystemClipboard::getTextFromClipboard();
        juce::StringArray lines;
        lines.addLines(copied);
        EXPECT_TRUE(copied.endsWith("\n"));
        // Splitting text that ends in a line break may leave an empty last entry, which is not
        // counted as one of the 52 lines.
        EXPECT_EQ(lines.size() - (lines[lines.size() - 1].isEmpty() ? 1 : 0), 52);
        EXPECT_EQ(lines[0], "=== Quorvin Live Mic Diagnostics ===");
        EXPECT_EQ(lines[2], "Engine: Offline");
    });
}

TEST(LiveMicPage, NoPollWhileTheEngineIsNotConnected)
{
    LiveMicEditor f;
    // The editor asks for the pairing payload as it opens; let that request end first.
    for (int i = 0; i < 500 && f.editor->requestPool.getNumJobs() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    onMessageThread([&] {
        // Set directly, so the result doesn't depend on whether an engine happens to run on the
        // machine.
        f.editor->engineConnected = false;
        f.editor->fetchLiveMicStatus();
        // The call must return before it marks a request as under way or queues a job. The count
        // of 0 means something only because the pool was emptied first.
        EXPECT_FALSE(f.editor->liveStatusInFlight.load());
        EXPECT_EQ(f.editor->requestPool.getNumJobs(), 0);
    });
}

TEST(LiveMicPage, Screenshots)
{
    const qvtest::PictureFolder pictures;
    const juce::File& folder = pictures.get();

    for (const auto mode : { AppearanceMode::Light, AppearanceMode::Dark })
    {
        const juce::String suffix = mode == AppearanceMode::Light ? "light" : "dark";
        // The mode is stored before the editor opens, so the page is drawn in it from the start.
        LiveMicEditor f([&](QuorvinPluginAudioProcessor& p) { p.appearanceMode.store(mode); }, true);
        // Draws the whole editor at scale 1 on the message thread and writes it as a PNG named
        // after the state and the mode.
        const auto save = [&](const juce::String& state) {
            onMessageThread([&] {
                const auto shot = f.editor->createComponentSnapshot(f.editor->getLocalBounds(), true, 1.0f);
                auto file = folder.getChildFile("livemic-" + state + "-" + suffix + ".png");
                // A JUCE file stream appends to a file that exists, so an older picture has to be
                // removed first.
                file.deleteFile();
                juce::FileOutputStream out(file);
                ASSERT_TRUE(out.openedOk());
                EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(shot, out)) << file.getFullPathName();
            });
        };

        onMessageThread([&] {
            f.map(true);
            auto idle = streamingRecord();
            // Both flags are cleared to make this an idle stream and not one that is active but
            // not streaming.
            idle.isStreaming = idle.active = false;
            idle.state = "idle";
            f.page().updateStatus(idle);
        });
        // Gives the page time to lay out and repaint before the picture is taken.
        letMessageLoopRun(250);
        save("idle");

        onMessageThread([&] {
            auto& source = f.source();
            f.ring.data->activeFlag = 1;
            // A sine of 0.6 under a slow envelope. Over 128 samples the envelope's angle runs to
            // about 6.35, one full turn, so the swing goes between 0.2 and 1.0 of the height and
            // the wave looks like a voice.
            for (int i = 0; i < 128; ++i)
                source.scope[i] = 0.6f * std::sin(static_cast<float>(i) * 0.35f) * (0.6f + 0.4f * std::sin(static_cast<float>(i) * 0.05f));
            source.peakDb = -8.4f;
            source.rmsDb = -19.0f;
            auto live = streamingRecord();
            live.jitterMs = 6;
            live.pluginBufferFillMs = 42;
            live.estimatedLatencyMs = 96;
            // Shown as 0.31 percent. Together with latency 96, buffer 42 and jitter 6 it keeps the
            // tiles in their normal tone.
            live.packetLossPercent = 0.0031f;
            f.page().updateStatus(live);
        });
        // The timer needs several ticks to carry the levels and the scope into the display.
        letMessageLoopRun(400);
        save("streaming");

        // Opened over the running stream, so the picture shows the call-out with the live page
        // behind it.
        onMessageThread([&] { f.page().openDiagnosticsPanel(); });
        letMessageLoopRun(250);
        save("diagnostics");
    }
}
