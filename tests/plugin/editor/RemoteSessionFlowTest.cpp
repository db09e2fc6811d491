// The Remote Session page of a real plug-in instance's editor against the real engine,
// run by tests/blackbox/test_remote_editor.py inside the sandbox with the fake signalling
// service, a STUN responder and the aiortc singer. The page is shown, so it polls by
// itself; the test clicks its controls and plays the singer's side through the driver.

#include "GuiTestMain.h"

#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "editor/requests/RemoteRequestClient.h"
#include "editor/requests/RemoteStatus.h"

#include "WindowScreenshots.h"
#include "MusicCueIPC.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;
using Json = nlohmann::json;

namespace
{
constexpr int waitSeconds = 90;  // generous: every test of the suite may be running at once

/** One call to the driver's control port; the driver plays the singer and the engine. */
Json driver(const std::string& path, const Json& body = Json::object())
{
    const char* port = std::getenv("QV_REMOTE_DRIVER");
    if (port == nullptr)
    {
        ADD_FAILURE() << "QV_REMOTE_DRIVER is not set: run this program through test_remote_editor.py";
        return {};
    }
    httplib::Client client("127.0.0.1", std::atoi(port));
    client.set_read_timeout(std::chrono::seconds(120));
    const auto reply = client.Post(path.c_str(), body.dump(), "application/json");
    if (! reply)
    {
        ADD_FAILURE() << "driver " << path << ": no reply";
        return {};
    }
    auto doc = Json::parse(reply->body, nullptr, false);
    EXPECT_EQ(reply->status, 200) << path << ": " << reply->body;
    return doc;
}

/** A plug-in instance with its editor on the desktop, showing the Remote Session page. */
struct ShownEditor
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;

    ShownEditor()
    {
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
            ASSERT_NE(editor, nullptr);
            editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
            editor->setVisible(true);
            editor->selectTab(4);
        });
    }

    ~ShownEditor()
    {
        onMessageThread([&] {
            delete editor;
            processor.reset();
        });
    }

    RemoteSessionTab& page() { return editor->remoteTab; }

    std::string state()
    {
        std::string s;
        onMessageThread([&] { s = RemoteStatus::text(page().statusDocument, "state", "idle"); });
        return s;
    }

    /** Waits, with the message loop running, until check() holds on the message thread. */
    void waitFor(const std::function<bool(RemoteSessionTab&)>& check, const std::string& what)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        for (;;)
        {
            bool done = false;
            Json last;
            onMessageThread([&] {
                done = check(page());
                last = page().statusDocument;
            });
            if (done)
                return;
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "timed out waiting for " << what << "; last status " << last.dump();
                return;
            }
            letMessageLoopRun(50);
        }
    }

    /** Waits for a status result of the engine (not the page's own starting document) in
        the wanted state, with no operation in flight. */
    void waitForState(const std::string& wanted)
    {
        waitFor(
            [&](RemoteSessionTab& p) {
                return ! p.operationInFlight && p.statusDocument.contains("ok")
                       && RemoteStatus::text(p.statusDocument, "state", "idle") == wanted;
            },
            "state " + wanted);
    }

    void click(juce::Button& button)
    {
        onMessageThread([&] {
            ASSERT_TRUE(button.isEnabled()) << button.getButtonText();
            ASSERT_TRUE(button.isShowing()) << button.getButtonText();
            button.triggerClick();
        });
    }

    std::string code()
    {
        std::string c;
        onMessageThread([&] { c = RemoteStatus::text(page().statusDocument, "code", {}); });
        return c;
    }

    /** From idle to a connected singer; returns the code. */
    std::string connectSinger(const char* name)
    {
        waitForState("idle");
        click(page().generateCodeButton);
        waitForState("waiting");
        const auto c = code();
        driver("/join", { { "code", c }, { "name", name } });
        waitForState("approval");
        onMessageThread([&] { page().requestsBox.setSelectedId(1, juce::sendNotificationSync); });
        click(page().approveSingerButton);
        waitForState("connecting");
        driver("/singer/connect", { { "code", c }, { "name", name } });
        waitForState("connected");
        return c;
    }
};

/** Runs the instance's audio callback as a host would, a 440 Hz tone at its input. */
class AudioPump
{
public:
    explicit AudioPump(QuorvinPluginAudioProcessor& p) : processor(p)
    {
        processor.setPlayConfigDetails(2, 2, 48000.0, 480);
        processor.prepareToPlay(48000.0, 480);
        thread = std::thread([this] { run(); });
    }

    ~AudioPump()
    {
        stopping = true;
        thread.join();
        processor.releaseResources();
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, 480);
        juce::MidiBuffer midi;
        double phase = 0.0;
        auto next = std::chrono::steady_clock::now();
        while (! stopping)
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                const auto v = static_cast<float>(0.25 * std::sin(phase));
                phase += 2.0 * juce::MathConstants<double>::pi * 440.0 / 48000.0;
                buffer.setSample(0, i, v);
                buffer.setSample(1, i, v);
            }
            processor.processBlock(buffer, midi);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }

    QuorvinPluginAudioProcessor& processor;
    std::atomic<bool> stopping { false };
    std::thread thread;
};
} // namespace

TEST(RemoteSessionFlow, InviteApproveRecordAndEnd)
{
    ShownEditor e;
    auto& page = e.page();

    // Idle: only Generate Code.
    e.waitForState("idle");
    onMessageThread([&] {
        EXPECT_EQ(page.codeLabel.getText(), "------");
        EXPECT_TRUE(page.generateCodeButton.isEnabled());
        EXPECT_FALSE(page.endSessionButton.isEnabled());
        EXPECT_TRUE(page.errorText.isEmpty());
    });

    // Generate Code: everything waits for the create reply, and a second click sends nothing.
    onMessageThread([&] {
        page.generateCodeButton.onClick();
        EXPECT_TRUE(page.operationInFlight.load());
        for (juce::Component* c : { static_cast<juce::Component*>(&page.generateCodeButton), static_cast<juce::Component*>(&page.copyCodeButton),
                                    static_cast<juce::Component*>(&page.approveSingerButton), static_cast<juce::Component*>(&page.rejectSingerButton),
                                    static_cast<juce::Component*>(&page.endSessionButton), static_cast<juce::Component*>(&page.requestsBox) })
            EXPECT_FALSE(c->isEnabled());
        const int jobs = page.remoteRequestPool.getNumJobs();
        page.generateCodeButton.onClick();
        EXPECT_EQ(page.remoteRequestPool.getNumJobs(), jobs) << "the second click queued nothing";
    });
    // The create reply: "starting", no code yet.
    e.waitFor([](RemoteSessionTab& p) { return ! p.operationInFlight; }, "the create reply");
    onMessageThread([&] {
        const auto s = RemoteStatus::text(page.statusDocument, "state", "idle");
        EXPECT_TRUE(s == "starting" || s == "waiting") << s;
        if (s == "starting")
        {
            EXPECT_EQ(page.codeLabel.getText(), "------");
        }
    });

    // Waiting with the code.
    e.waitForState("waiting");
    const auto code = e.code();
    EXPECT_EQ(code.size(), 6u);
    onMessageThread([&] {
        EXPECT_EQ(page.codeLabel.getText(), juce::String(code));
        EXPECT_TRUE(page.copyCodeButton.isEnabled());
        EXPECT_TRUE(page.endSessionButton.isEnabled());
        EXPECT_TRUE(RemoteStatus::expiryCaption(page.statusDocument, RemoteStatus::wallClockMs()).startsWith("Expires in "));
        juce::SystemClipboard::copyTextToClipboard("");
    });
    e.click(page.copyCodeButton);
    letMessageLoopRun();
    onMessageThread([&] { EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), juce::String(code)); });

    // Two singers ask to join; one listed as the service lists requests, one as the
    // test service of the engine's own tests does.
    const auto ana = driver("/join", { { "code", code }, { "name", "Ana" }, { "listing", "service" } }).value("requestId", "");
    const auto bo = driver("/join", { { "code", code }, { "name", "Bo" }, { "listing", "legacy" } }).value("requestId", "");
    e.waitFor([](RemoteSessionTab& p) { return p.requestIds.size() == 2; }, "two requests");
    onMessageThread([&] {
        EXPECT_EQ(RemoteStatus::text(page.statusDocument, "state", ""), "approval");
        EXPECT_EQ(page.requestIds, (std::vector<std::string> { ana, bo }));
        EXPECT_TRUE(page.requestsBox.getItemText(0).startsWith("Ana - 1")) << page.requestsBox.getItemText(0);
        EXPECT_EQ(page.requestsBox.getItemText(1), "Bo - 0s left");
        EXPECT_FALSE(page.approveSingerButton.isEnabled());
        page.requestsBox.setSelectedId(1, juce::sendNotificationSync);
        EXPECT_EQ(page.selectedRequestId, ana);
        EXPECT_TRUE(page.approveSingerButton.isEnabled());
        EXPECT_TRUE(page.rejectSingerButton.isEnabled());
    });
    // The selection survives the polls.
    letMessageLoopRun(1500);
    onMessageThread([&] { EXPECT_EQ(page.selectedRequestId, ana); });

    // Approve: connecting, then the singer answers and says hello.
    e.click(page.approveSingerButton);
    e.waitForState("connecting");
    onMessageThread([&] {
        EXPECT_TRUE(page.requestIds.empty());
        EXPECT_TRUE(page.codeLabel.isVisible());
        EXPECT_TRUE(page.endSessionButton.isEnabled());
    });
    const auto expectedCode = driver("/singer/connect", { { "code", code }, { "name", "Ana" } }).value("securityCode", "");

    // Connected, with the security code both sides compute.
    e.waitForState("connected");
    onMessageThread([&] {
        EXPECT_EQ(RemoteStatus::text(page.statusDocument, "securityCode", ""), expectedCode);
        EXPECT_EQ(RemoteStatus::text(page.statusDocument, "phoneName", ""), "Ana");
        EXPECT_FALSE(page.codeLabel.isVisible());
        EXPECT_FALSE(page.generateCodeButton.isVisible());
        EXPECT_TRUE(page.streamMusicToggle.isShowing());
        EXPECT_TRUE(page.musicLevelSlider.isShowing());
        EXPECT_TRUE(page.endSessionButton.isEnabled());
        const auto rows = RemoteStatus::linkRows(page.statusDocument);
        EXPECT_EQ(rows[0].value, "Direct P2P");
        EXPECT_EQ(rows[2].value, "0 ms") << "no cue feedback yet";
    });

    // A take arriving: the transfer row follows the bytes received.
    const auto take = driver("/take/start");
    e.waitFor([](RemoteSessionTab& p) { return RemoteStatus::field<unsigned long long>(p.statusDocument, "receivingBytes", 0) > 0; },
              "bytes of the take");
    onMessageThread([&] {
        EXPECT_EQ(RemoteStatus::field<unsigned long long>(page.statusDocument, "takeBytes", 0), take.value("takeBytes", 0ULL));
        const auto percent = RemoteStatus::receivingPercent(page.statusDocument);
        ASSERT_TRUE(percent.has_value());
        EXPECT_GT(*percent, 0);
        EXPECT_LE(*percent, 100);
    });
    EXPECT_FALSE(driver("/take/finish").value("takeId", "").empty());

    // The singer goes away: the engine's sentence, and Generate Code to start again.
    driver("/singer/close");
    e.waitForState("unavailable");
    onMessageThread([&] {
        EXPECT_EQ(page.errorText, "Remote session ended. Generate a new code to reconnect.");
        EXPECT_TRUE(page.generateCodeButton.isEnabled());
        EXPECT_TRUE(page.endSessionButton.isEnabled());
    });

    // End: back to idle, the error gone.
    e.click(page.endSessionButton);
    e.waitForState("idle");
    onMessageThread([&] {
        EXPECT_TRUE(page.errorText.isEmpty());
        EXPECT_EQ(page.codeLabel.getText(), "------");
    });
}

// The page's picture for the README: a singer connected and a take arriving, in the whole
// window of an instance whose engine lease is up (the header and footer say so).
TEST(RemoteSessionFlow, Screenshots)
{
    if (qvtest::screenshotFolder() == juce::File())
        GTEST_SKIP() << "QV_SCREENSHOT_DIR is not set";
    ShownEditor e;
    AudioPump pump(*e.processor);
    e.connectSinger("Ana");
    driver("/take/start");
    e.waitFor([](RemoteSessionTab& p) { return RemoteStatus::receivingPercent(p.statusDocument).value_or(0) > 0; }, "a take arriving");
    e.waitFor([&](RemoteSessionTab&) { return e.editor->engineConnected && e.editor->engineStateText == "Engine Connected"; },
              "the engine connected");
    qvtest::writeWindowScreenshots(*e.editor, "remote-singer-connected");
    driver("/take/finish");
    driver("/singer/close");
    e.waitForState("unavailable");
    e.click(e.page().endSessionButton);
    e.waitForState("idle");
}

TEST(RemoteSessionFlow, EngineGoneShowsUnavailableUntilItIsBack)
{
    ShownEditor e;
    auto& page = e.page();
    e.waitForState("idle");

    // Another page is shown: no polls, so the page keeps the last document it applied
    // although the engine has gone; showing it again polls at the next tick.
    onMessageThread([&] { e.editor->selectTab(0); });
    driver("/engine/stop");
    letMessageLoopRun(2500);
    onMessageThread([&] {
        EXPECT_FALSE(page.statusInFlight.load());
        EXPECT_EQ(RemoteStatus::text(page.statusDocument, "state", ""), "idle");
        e.editor->selectTab(4);
    });
    e.waitForState("unavailable");
    onMessageThread([&] {
        EXPECT_EQ(page.errorText, RemoteRequestClient::unavailableText);
        EXPECT_TRUE(page.generateCodeButton.isEnabled());
        EXPECT_TRUE(page.endSessionButton.isEnabled());
    });
    driver("/engine/start");
    e.waitForState("idle");
    onMessageThread([&] { EXPECT_TRUE(page.errorText.isEmpty()); });
}

TEST(RemoteSessionFlow, MusicCueReachesTheSinger)
{
    ShownEditor e;
    auto& page = e.page();
    AudioPump pump(*e.processor);
    e.connectSinger("Cy");

    const auto before = e.processor->cueTap.enableStampMs.load();
    onMessageThread([&] { page.musicLevelSlider.setValue(-6.0, juce::sendNotificationSync); });
    e.click(page.streamMusicToggle);
    letMessageLoopRun();
    const auto stamp = e.processor->cueTap.enableStampMs.load();
    EXPECT_TRUE(e.processor->cueTap.enabled.load());
    EXPECT_GT(stamp, before);
    EXPECT_NEAR(e.processor->cueTap.gain.load(), 0.501187f, 1e-5);

    // The tap publishes the switch, the stamp and the level in this instance's cue block.
    CueIPC::SharedData* block = nullptr;
    for (int i = 0; i < 100 && block == nullptr; ++i)
    {
        block = e.processor->cueTap.block.load();
        if (block == nullptr)
            letMessageLoopRun(50);
    }
    ASSERT_NE(block, nullptr) << "the cue tap published no cue block";
    e.waitFor(
        [&](RemoteSessionTab&) {
            return std::atomic_ref<std::uint64_t>(block->enableStampMs).load(std::memory_order_acquire) == static_cast<std::uint64_t>(stamp);
        },
        "the stamp in the cue block");
    EXPECT_NEAR(std::atomic_ref<float>(block->gain).load(std::memory_order_acquire), 0.501187f, 1e-5);

    // The engine follows the block: the singer hears the music track.
    int packets = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (packets == 0 && std::chrono::steady_clock::now() < deadline)
        packets += driver("/singer/music").value("packets", 0);
    EXPECT_GT(packets, 0) << "no music RTP reached the singer";
    e.waitFor([](RemoteSessionTab& p) { return RemoteStatus::linkRows(p.statusDocument)[1].value == "Streaming"; }, "music streaming");

    e.click(page.endSessionButton);
    e.waitForState("idle");
}
