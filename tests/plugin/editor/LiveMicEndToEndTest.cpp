// The Live Mic page against the real engine, run by tests/blackbox/test_editor_live_mic.py
// inside its sandbox: a stand-in phone streams QVLP (driven through the FIFOs the driver
// names in QV_PHONE_CONTROL), the plug-in's monitor source reads the real ring while a test
// thread plays the host's audio callback, and the editor polls the engine. The stop request
// is also checked alone, against a recording server of our own on port 8080.

#include "GuiTestMain.h"
#include "HostAudio.h"
#include "MessageThreadWait.h"
#include "PhoneControl.h"

#include "enginelink/EngineLifecycleManager.h"
#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qvtest::PhoneControl;
using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;
using State = LiveMicTab::State;

namespace
{
constexpr int waitLimitMs = 20000;

/** Binds a recording server to 127.0.0.1:8080 with SO_REUSEADDR, as the engine binds. The
    library's default (SO_REUSEPORT alone) would leave connections in TIME_WAIT that keep the
    engine started next from binding the port. */
bool bindLikeTheEngine(httplib::Server& server)
{
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    return server.bind_to_port("127.0.0.1", 8080);
}

bool waitFor(const std::function<bool()>& check)
{
    return qvtest::waitOnMessageThread(check, waitLimitMs);
}

struct EditorOnScreen
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;

    EditorOnScreen()
    {
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
            editor->addToDesktop(0);
            editor->setVisible(true);
            editor->selectTab(2);
        });
    }

    ~EditorOnScreen()
    {
        onMessageThread([&] {
            delete editor;
            processor.reset();
        });
        letMessageLoopRun();
    }

    LiveMicTab& page() const { return editor->liveMicTab; }

    /** The editor's own status check has found the engine, and check holds. */
    bool connectedAnd(const std::function<bool(const LiveMicTab&)>& check) const
    {
        return editor->engineConnected && check(page());
    }
};

juce::String diagnosticsLine(const LiveMicTab& page, const juce::String& label)
{
    juce::StringArray lines;
    lines.addLines(page.buildDiagnosticsText());
    for (const auto& line : lines)
        if (line.startsWith(label))
            return line;
    return {};
}
} // namespace

TEST(LiveMicStopRequest, SendsTheExactBodyEachPressAndFollowsUp)
{
    struct Seen
    {
        std::string method, path, contentType, body;
    };
    std::mutex lock;
    std::vector<Seen> seen;
    httplib::Server server;
    server.Get("/api/v1/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"app":"Quorvin","ok":true})", "application/json");
    });
    server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/v1/live/stop-session")
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back({ req.method, req.path, req.get_header_value("Content-Type"), req.body });
        }
        res.set_content(R"({"ok":true})", "application/json");
    });
    ASSERT_TRUE(bindLikeTheEngine(server));
    std::thread serving([&] { server.listen_after_bind(); });

    {
        EditorOnScreen f;
        onMessageThread([&] {
            f.processor->liveMic.resetRequested.store(false);
            f.processor->liveMic.peakDb = -5.0f;
            f.page().stopButton.triggerClick();
            f.page().stopButton.triggerClick();
        });
        // The button is hidden outside Live and Timed Out, but a click still runs the action.
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return seen.size() >= 2;
        }));
        EXPECT_TRUE(waitFor([&] { return f.processor->liveMic.resetRequested.load() && static_cast<float>(f.processor->liveMic.peakDb) == -100.0f; }));
    }
    server.stop();
    serving.join();

    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen)
    {
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.contentType, "application/json");
        EXPECT_EQ(s.body, R"({"stoppedBy":"plugin","reason":"user_stop"})");
    }
}

TEST(LiveMicStatusPoll, OneRequestAtATimeOnlyOnThePageAndDroppedWithTheEditor)
{
    std::atomic<int> polls { 0 }, running { 0 }, mostAtOnce { 0 }, delayMs { 300 };
    httplib::Server server;
    server.Get("/api/v1/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"app":"Quorvin","ok":true})", "application/json");
    });
    server.Get("/api/v1/live/status", [&](const httplib::Request&, httplib::Response& res) {
        ++polls;
        const int now = ++running;
        for (int seen = mostAtOnce.load(); now > seen && ! mostAtOnce.compare_exchange_weak(seen, now);)
        {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        --running;
        res.set_content(R"({"isStreaming":true,"state":"streaming","estimatedLatencyMs":77,"activeRoute":"usb_tether"})",
                        "application/json");
    });
    server.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"ok":true})", "application/json"); });
    ASSERT_TRUE(bindLikeTheEngine(server));
    std::thread serving([&] { server.listen_after_bind(); });

    {
        EditorOnScreen f;
        auto& editor = *f.editor;
        onMessageThread([&] { editor.selectTab(0); });
        ASSERT_TRUE(waitFor([&] { return ! editor.liveStatusInFlight.load(); }));
        const int before = polls.load();

        // Two calls before the reply is handled make one request.
        onMessageThread([&] {
            editor.engineConnected = true;
            editor.fetchLiveMicStatus();
            editor.fetchLiveMicStatus();
            EXPECT_TRUE(editor.liveStatusInFlight.load());
        });
        ASSERT_TRUE(waitFor([&] { return ! editor.liveStatusInFlight.load(); }));
        EXPECT_EQ(polls.load(), before + 1);
        onMessageThread([&] {
            const auto& status = f.page().status;
            EXPECT_TRUE(status.engineConnected);
            EXPECT_TRUE(status.isStreaming);
            EXPECT_EQ(status.estimatedLatencyMs, 77);
            EXPECT_EQ(status.activeRoute, "usb_tether");
            EXPECT_EQ(status.ipcExpectedVersion, 3);
            editor.fetchLiveMicStatus();
        });
        ASSERT_TRUE(waitFor([&] { return polls.load() == before + 2 && ! editor.liveStatusInFlight.load(); }));

        // On the Live Mic tab the timer polls by itself, never two at once.
        onMessageThread([&] { editor.selectTab(2); });
        ASSERT_TRUE(waitFor([&] {
            editor.engineConnected = true;
            return polls.load() >= before + 5;
        }));
        EXPECT_EQ(mostAtOnce.load(), 1);

        // Another tab: no more polls once the last one is back.
        onMessageThread([&] { editor.selectTab(0); });
        ASSERT_TRUE(waitFor([&] { return ! editor.liveStatusInFlight.load(); }));
        const int settled = polls.load();
        letMessageLoopRun(600);
        EXPECT_EQ(polls.load(), settled);

        // The editor closes while a poll is out: its reply is dropped.
        delayMs = 800;
        onMessageThread([&] {
            editor.engineConnected = true;
            editor.fetchLiveMicStatus();
        });
        ASSERT_TRUE(waitFor([&] { return running.load() == 1; }));
    }
    letMessageLoopRun(100);
    server.stop();
    serving.join();
}

TEST(LiveMicEndToEnd, PageFollowsARealStream)
{
    PhoneControl phone;
    EditorOnScreen f;
    HostAudio audio(*f.processor);
    auto& source = f.processor->liveMic;

    // The monitor source maps the ring the engine made.
    ASSERT_TRUE(waitFor([&] { return source.header.load() != nullptr; }))
        << "the monitor source mapped no ring: " << source.getSharedMemoryStatusText();

    // Idle: the engine answers the editor's own status check (nothing here sets the
    // editor's flag), the plug-in has mapped the ring, nothing streams.
    ASSERT_TRUE(waitFor([&] {
        return f.connectedAnd([](const LiveMicTab& p) { return p.status.engineConnected && p.pageState == State::Ready; });
    })) << f.page().getStateText();
    onMessageThread([&] {
        auto& page = f.page();
        EXPECT_EQ(page.status.state, "idle");
        EXPECT_EQ(page.getStateText(), "Ready");
        EXPECT_EQ(LiveMicMonitorDisplay::pillTone(static_cast<int32_t>(page.pageState)), LiveMicMonitorDisplay::Tone::TextTertiary);
        EXPECT_EQ(LiveMicMonitorDisplay::wellMessage(page).first, "Waiting for your phone");
        EXPECT_EQ(LiveMicMonitorDisplay::tiles(page)[0].value, "-");
        EXPECT_FALSE(page.stopButton.isVisible());
        EXPECT_EQ(diagnosticsLine(page, "SHM Mapped: "), "SHM Mapped: Yes");
        EXPECT_EQ(diagnosticsLine(page, "SHM Status: "), "SHM Status: IPC ready");
    });

    // Starting: a session without audio yet.
    ASSERT_EQ(phone.send("start"), "ok");
    ASSERT_TRUE(waitFor([&] { return f.connectedAnd([](const LiveMicTab& p) { return p.status.state == "starting"; }); }));

    // Streaming a sine at half scale: the page goes live, the waveform and the level follow it.
    ASSERT_EQ(phone.send("sine"), "ok");
    ASSERT_TRUE(waitFor([&] {
        return f.connectedAnd([](const LiveMicTab& p) {
            return p.pageState == State::Live && p.status.state == "streaming" && p.status.packetsReceived > 0
                   && p.meters.displayPeakDb > -8.0f && *std::max_element(p.scopePoints.begin(), p.scopePoints.end()) > 0.3f;
        });
    })) << f.page().getStateText() << " peak " << f.page().meters.displayPeakDb;
    onMessageThread([&] {
        auto& page = f.page();
        EXPECT_EQ(page.status.state, "streaming");
        EXPECT_EQ(LiveMicMonitorDisplay::levelWord(page.meters).text, "Healthy");
        EXPECT_NEAR(page.meters.displayPeakDb, -6.0f, 1.0f);
        EXPECT_TRUE(page.stopButton.isVisible());
        EXPECT_TRUE(LiveMicMonitorDisplay::routeLine(page).startsWith(LiveMicMonitorDisplay::routeLabel(page.status.activeRoute)
                                                                      + juce::String::fromUTF8("  \xc2\xb7  48 kHz mono  \xc2\xb7  ")))
            << LiveMicMonitorDisplay::routeLine(page);
        EXPECT_EQ(LiveMicMonitorDisplay::tiles(page)[0].value, juce::String(page.status.estimatedLatencyMs));
        EXPECT_GT(page.status.packetsReceived, 0);
        EXPECT_EQ(diagnosticsLine(page, "Streaming: "), "Streaming: Yes");
        EXPECT_EQ(diagnosticsLine(page, "Engine State: "), "Engine State: streaming");
    });

    // Monitor, Mute, Safe and gain reach the source, the output and the host state.
    onMessageThread([&] {
        f.page().gainSlider.setValue(0.0, juce::sendNotificationSync);
        f.page().monitorToggle.triggerClick();
    });
    ASSERT_TRUE(waitFor([&] { return audio.outputPeak() > 0.3f; })) << audio.outputPeak();
    onMessageThread([&] { f.page().muteToggle.triggerClick(); });
    ASSERT_TRUE(waitFor([&] { return audio.outputPeak() < 1.0e-4f; })) << audio.outputPeak();
    onMessageThread([&] {
        EXPECT_TRUE(source.monitor.load());
        EXPECT_TRUE(source.muted.load());
        EXPECT_FLOAT_EQ(source.gainDb.load(), 0.0f);
        juce::MemoryBlock state;
        f.processor->getStateInformation(state);
        const auto xml = juce::String::fromUTF8(static_cast<const char*>(state.getData()) + 8, static_cast<int>(state.getSize()) - 9);
        EXPECT_TRUE(xml.contains("liveMicMonitor=\"1\"")) << xml;
        EXPECT_TRUE(xml.contains("liveMicMuted=\"1\"")) << xml;
        f.page().muteToggle.triggerClick();
        f.page().safeToggle.triggerClick();
    });
    ASSERT_TRUE(waitFor([&] { return ! source.safe.load() && audio.outputPeak() > 0.3f; }));

    // Reset resynchronises: the audio thread takes the request and the stream carries on.
    onMessageThread([&] { f.page().resetButton.triggerClick(); });
    ASSERT_TRUE(waitFor([&] { return ! source.resetRequested.load(); }));
    ASSERT_TRUE(waitFor([&] { return f.page().meters.displayPeakDb > -8.0f; }));

    // Silence: the level falls to Silent while the stream stays live.
    ASSERT_EQ(phone.send("silence"), "ok");
    ASSERT_TRUE(waitFor([&] {
        return f.connectedAnd([](const LiveMicTab& p) {
            return p.pageState == State::Live && LiveMicMonitorDisplay::levelWord(p.meters).text == "Silent";
        });
    })) << f.page().meters.displayRmsDb;
    onMessageThread([&] {
        EXPECT_LT(std::abs(*std::max_element(f.page().scopePoints.begin(), f.page().scopePoints.end())), 1.0e-3f);
    });

    // No more packets: the engine reports the time-out and the page says so.
    ASSERT_EQ(phone.send("pause"), "ok");
    ASSERT_TRUE(waitFor([&] {
        return f.connectedAnd([](const LiveMicTab& p) { return p.pageState == State::TimedOut; });
    }));
    onMessageThread([&] {
        auto& page = f.page();
        EXPECT_EQ(page.getStateText(), "Timed Out");
        EXPECT_EQ(LiveMicMonitorDisplay::wellMessage(page).first, "Stream timed out");
        EXPECT_TRUE(page.stopButton.isVisible());
    });

    ASSERT_EQ(phone.send("stop"), "ok");
}

TEST(LiveMicEndToEnd, StopEndsTheStream)
{
    PhoneControl phone;
    EditorOnScreen f;
    HostAudio audio(*f.processor);
    auto& source = f.processor->liveMic;

    ASSERT_EQ(phone.send("start"), "ok");
    ASSERT_EQ(phone.send("sine"), "ok");
    ASSERT_TRUE(waitFor([&] { return f.connectedAnd([](const LiveMicTab& p) { return p.status.state == "streaming"; }); }));
    onMessageThread([&] {
        source.resetRequested.store(false);
        f.page().stopButton.triggerClick();
    });
    ASSERT_TRUE(waitFor([&] {
        return f.connectedAnd([](const LiveMicTab& p) { return p.status.state == "stopped"; });
    })) << f.page().status.state;
    ASSERT_EQ(phone.send("pause"), "ok");
    onMessageThread([&] {
        auto& page = f.page();
        EXPECT_FALSE(page.status.isStreaming);
        EXPECT_EQ(page.status.stoppedBy, "plugin");
        EXPECT_EQ(page.status.stopReason, "user_stop");
        EXPECT_EQ(page.status.currentLevelDb, -100.0f);
        EXPECT_EQ(diagnosticsLine(page, "Stopped By: "), "Stopped By: plugin");
        EXPECT_EQ(diagnosticsLine(page, "Stop Reason: "), "Stop Reason: user_stop");
        EXPECT_EQ(diagnosticsLine(page, "Engine State: "), "Engine State: stopped");
        EXPECT_FALSE(page.stopButton.isVisible());
        EXPECT_EQ(LiveMicMonitorDisplay::levelText(page).text, "-");
        EXPECT_EQ(page.pageState, source.header.load() != nullptr ? State::Ready : State::BridgeUnavailable);
    });
}
