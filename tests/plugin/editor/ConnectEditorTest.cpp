// The editor's Connect and Settings pages in-process under our own Xvfb, driven as a
// user drives them (button clicks, the editor's own timer) inside the sandbox that
// test_editor_connect.py builds. The driver runs three groups:
//   EditorOffline.*   nothing listens on port 8080;
//   EditorStandIn.*   stand-in engines on port 8080 (hanging, flooding, scripted);
//   EditorWithEngine.* the real engine on port 8080 and a phone in a peer namespace
//                      (QV_PEER_PID names a process of that namespace).
// Tests whose names contain Screenshots write <page>-<state>-<light|dark>.png into
// QV_SCREENSHOT_DIR when it is set.

#include "GuiTestMain.h"
#include "MessageThreadWait.h"
#include "StandInHttpServer.h"

#include "enginelink/EngineLifecycleManager.h"
#include "processor/PluginProcessor.h"
#include "desktop/FileManager.h"
#include "editor/requests/EngineRequests.h"
#include "editor/PluginEditor.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;
using qvtest::waitOnMessageThread;
using qvtest::StandInHttpServer;
using State = EngineLifecycleManager::State;

namespace
{
using Clock = std::chrono::steady_clock;

// Pages show at once instead of fading in, so that snapshots are never caught mid-fade.
const bool motionReduced = [] { return ::setenv("QUORVIN_APPEARANCE", "reduce-motion", 1) == 0; }();

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/** The lifecycle as the test wants the editor to see it. */
struct FakeLifecycle
{
    std::mutex lock;
    EngineLifecycleManager::Snapshot snapshot;
    int retries = 0;

    void set(State state, const juce::String& message = {})
    {
        const std::lock_guard<std::mutex> guard(lock);
        snapshot.state = static_cast<int32_t>(state);
        snapshot.stateText = EngineLifecycleManager::stateText(snapshot.state);
        snapshot.message = message;
    }

    EngineLifecycleManager::Snapshot get()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return snapshot;
    }
};

struct Fixture
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    std::shared_ptr<FakeLifecycle> lifecycle = std::make_shared<FakeLifecycle>();

    explicit Fixture(State state = State::Connected, AppearanceMode mode = AppearanceMode::Light)
    {
        lifecycle->set(state);
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            processor->appearanceMode = mode;
            open();
        });
    }

    ~Fixture()
    {
        onMessageThread([&] {
            close();
            processor.reset();
        });
    }

    /** Opens the editor as a host does and puts it on screen (message thread). */
    void open()
    {
        editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
        auto fake = lifecycle;
        editor->lifecycleSource = [fake] { return fake->get(); };
        editor->retryRequester = [fake] {
            const std::lock_guard<std::mutex> guard(fake->lock);
            ++fake->retries;
        };
        editor->addToDesktop(0);
        editor->setVisible(true);
    }

    /** Closes the editor as a host does; returns how long that took (message thread). */
    double close()
    {
        if (editor == nullptr)
            return 0.0;
        const auto start = Clock::now();
        delete editor;
        editor = nullptr;
        return msSince(start);
    }

    bool onPage(const std::function<bool(QuorvinPluginAudioProcessorEditor&)>& check, int timeoutMs = 6000)
    {
        return waitOnMessageThread([&] { return editor != nullptr && check(*editor); }, timeoutMs);
    }

    void click(juce::Button& button)
    {
        onMessageThread([&] { button.triggerClick(); });
        letMessageLoopRun();
    }

    void setMode(AppearanceMode mode)
    {
        onMessageThread([&] { editor->applyAppearanceMode(mode); });
    }
};

juce::Image snapshotOf(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
}

void writePng(const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
    ASSERT_TRUE(png.writeImageToStream(image, out));
}

/** Writes the whole editor as <name>-<light|dark>.png when QV_SCREENSHOT_DIR is set. */
void screenshot(Fixture& f, const juce::String& name)
{
    const auto dir = juce::SystemStats::getEnvironmentVariable("QV_SCREENSHOT_DIR", {});
    if (dir.isEmpty())
        return;
    juce::File(dir).createDirectory();
    for (const auto mode : { AppearanceMode::Light, AppearanceMode::Dark })
    {
        f.setMode(mode);
        onMessageThread([&] {
            const auto file = juce::File(dir).getChildFile(name + (mode == AppearanceMode::Dark ? "-dark.png" : "-light.png"));
            writePng(snapshotOf(*f.editor), file);
        });
    }
    f.setMode(AppearanceMode::Light);
}

/** Runs a program (no shell) and returns its standard output; exit code in *code. */
juce::String run(const juce::StringArray& args, int* code = nullptr, int timeoutMs = 20000)
{
    juce::ChildProcess child;
    if (! child.start(args, juce::ChildProcess::wantStdOut))
    {
        if (code != nullptr)
            *code = -1;
        return {};
    }
    const auto out = child.readAllProcessOutput();
    child.waitForProcessToFinish(timeoutMs);
    if (code != nullptr)
        *code = static_cast<int>(child.getExitCode());
    return out;
}

nlohmann::json engineGet(const char* path)
{
    const auto body = EngineRequests::readEngineResponse(EngineRequests::engineUrl(path));
    return nlohmann::json::parse(body.toStdString());
}

/** A request of the phone, from the peer namespace: (status, body). */
std::pair<int, nlohmann::json> phone(const char* path, const nlohmann::json& body)
{
    const auto pid = juce::SystemStats::getEnvironmentVariable("QV_PEER_PID", {});
    const auto out = run({ "nsenter", "-t", pid, "-n", "--", "curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10", "-X", "POST", "-H",
                           "Content-Type: application/json", "--data-binary", juce::String(body.dump()),
                           "http://192.168.77.1:8080" + juce::String(path) });
    const auto text = out.upToLastOccurrenceOf("\n", false, false);
    const int status = out.fromLastOccurrenceOf("\n", false, false).getIntValue();
    try
    {
        return { status, nlohmann::json::parse(text.toStdString()) };
    }
    catch (...)
    {
        return { status, nlohmann::json() };
    }
}

nlohmann::json pairingRequest(const std::string& id, const std::string& device)
{
    return { { "requestId", id }, { "requestSecret", std::string(64, 'a') }, { "androidDeviceId", "android-" + id },
             { "deviceName", device }, { "appVersion", "3.1" }, { "connectionMethod", "qr" } };
}

nlohmann::json pairingStatus(const std::string& id)
{
    return phone("/api/v2/pairing/requests/status", { { "requestId", id }, { "requestSecret", std::string(64, 'a') } }).second;
}

/** The requests that the editor's own request helper sent: the process-wide lifecycle
    manager's client asks for "Connection: close", the editor's helper never does. */
std::vector<std::string> editorRequests(const std::vector<std::string>& requests)
{
    std::vector<std::string> mine;
    for (const auto& r : requests)
        if (r.find("\r\nConnection: close\r\n") == std::string::npos)
            mine.push_back(r);
    return mine;
}

bool hasRequest(const std::vector<std::string>& requests, const std::string& start)
{
    return std::any_of(requests.begin(), requests.end(), [&](const std::string& r) { return r.rfind(start, 0) == 0; });
}

std::string describe(const std::vector<std::string>& requests)
{
    std::string text;
    for (const auto& r : requests)
        text += "--\n" + r.substr(0, r.find("\r\n\r\n")) + "\n";
    return text;
}

/** A pairing payload as JSON without its "createdAt": the engine stamps every payload it
    builds with the current second, so two fetches of the same pairing code differ there
    alone. Null when the text is not a JSON object. */
nlohmann::json withoutItsTime(const juce::String& payload)
{
    auto document = nlohmann::json::parse(payload.toStdString(), nullptr, false);
    if (! document.is_object())
        return nullptr;
    document.erase("createdAt");
    return document;
}

} // namespace

// Nothing listens on port 8080 ------------------------------------------------------------

TEST(EditorOffline, LifecycleStatesShowTheirTextsAndRetry)
{
    Fixture f(State::NotRequested);
    auto& lifecycle = *f.lifecycle;

    EXPECT_TRUE(f.onPage([](auto& e) { return e.engineStateText == "Not requested" && e.connectTab.engineStateText == "Not requested"; }));
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_FALSE(e.connectTab.engineConnected);
        EXPECT_FALSE(e.connectTab.offlineCardBounds.isEmpty());
        EXPECT_TRUE(e.connectTab.retryButton.isVisible());
        EXPECT_TRUE(e.settingsTab.retryButton.isVisible());
        EXPECT_EQ(e.statusPillColour(), e.lookAndFeel.palette.danger);
        EXPECT_EQ("Engine not running", e.footerItems()[0]);
    });

    lifecycle.set(State::Starting);
    EXPECT_TRUE(f.onPage([](auto& e) { return e.connectTab.engineStateText == "Starting Engine..."; }));
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_FALSE(e.connectTab.retryButton.isVisible());
        EXPECT_FALSE(e.settingsTab.retryButton.isVisible());
        EXPECT_EQ(e.statusPillColour(), e.lookAndFeel.palette.warning);
    });

    const juce::String busy = "Port 8080 is used by another app. Quit that app, then retry.";
    lifecycle.set(State::Unavailable, busy);
    EXPECT_TRUE(f.onPage([&](auto& e) { return e.connectTab.statusMessage == busy; }));
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_EQ("Engine Unavailable", e.connectTab.engineStateText);
        EXPECT_TRUE(e.connectTab.retryButton.isVisible());
        EXPECT_EQ("Engine Unavailable", e.settingsTab.engineStateText);
    });

    // Retry: the manager is asked at once and the page says so before its next report.
    f.click(f.editor->connectTab.retryButton);
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_EQ(1, lifecycle.retries);
        EXPECT_EQ("Starting Engine...", e.connectTab.engineStateText);
        EXPECT_TRUE(e.connectTab.statusMessage.isEmpty());
        EXPECT_FALSE(e.connectTab.retryButton.isVisible());
    });
    f.click(f.editor->settingsTab.retryButton);
    onMessageThread([&] { EXPECT_EQ(2, lifecycle.retries); });
}

TEST(EditorOffline, RetryReachesTheProcessWideManager)
{
    Fixture f(State::Unavailable);
    auto& manager = EngineLifecycleManager::instance();
    // Opening the editor has already wished the engine: the retry must move the manager on
    // from where it stands now.
    int64_t notBefore = 0;
    onMessageThread([&] {
        f.editor->retryRequester = nullptr;
        notBefore = manager.getNotBeforeMs();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    onMessageThread([&] {
        f.editor->startEngine();
        EXPECT_TRUE(manager.isRetryRequested() || manager.getNotBeforeMs() > notBefore) << notBefore;
    });
}

TEST(EditorOffline, HeaderNeverClaimsAnEngineItCannotReach)
{
    // The manager reports its lease, but nothing answers on the port.
    Fixture f(State::Connected);
    EXPECT_TRUE(f.onPage([](auto& e) { return e.engineStateText == "Engine Unavailable"; }));
    for (int i = 0; i < 3; ++i)
    {
        letMessageLoopRun(400);
        onMessageThread([&] {
            auto& e = *f.editor;
            EXPECT_NE("Engine Connected", e.engineStateText);
            EXPECT_FALSE(e.engineConnected);
            EXPECT_EQ("Engine Unavailable", e.connectTab.engineStateText);
            EXPECT_TRUE(e.connectTab.retryButton.isVisible());
            EXPECT_EQ(e.statusPillColour(), e.lookAndFeel.palette.danger);
        });
    }
}

TEST(EditorOffline, Screenshots)
{
    Fixture f(State::Unavailable);
    f.lifecycle->set(State::Unavailable, "Port 8080 is used by another app. Quit that app, then retry.");
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.statusMessage.isNotEmpty(); }));
    screenshot(f, "connect-offline");
    onMessageThread([&] { f.editor->selectTab(3); });
    screenshot(f, "settings-offline");
    f.lifecycle->set(State::Starting);
    onMessageThread([&] { f.editor->selectTab(0); });
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.engineStateText == "Starting Engine..."; }));
    screenshot(f, "connect-starting");
}

// Stand-in engines on port 8080 -----------------------------------------------------------

TEST(EditorStandIn, MisbehavingEngineNeitherFreezesNorHoldsTheClose)
{
    struct Case
    {
        const char* name;
        StandInHttpServer::Behaviour behaviour;
        bool holds; // the stand-in holds each request open until the editor ends it
    };
    const Case cases[] = {
        { "hangs", StandInHttpServer::hang(), true },
        { "trickles", StandInHttpServer::trickle(20), true },
        { "sends 100 MB", StandInHttpServer::flood(100ll << 20, false), false },
        { "announces 100 MB", StandInHttpServer::flood(100ll << 20, true), false },
        { "sends garbage", StandInHttpServer::garbage(), false },
        // Every route answered with our engine's words nested 10,000 deep after them: no
        // reply an engine writes, so none is read.
        { "answers 10,000 deep",
          StandInHttpServer::answer(R"({"app":"Quorvin","ok":true,"desktopName":"Deep","qrPayload":"{\"v\":1}","requests":[],"x":)"
                                    + std::string(10000, '[') + std::string(10000, ']') + "}"),
          false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandInHttpServer server(EngineRequests::enginePort, c.behaviour);
        ASSERT_TRUE(server.listening());
        Fixture f(State::Connected);
        // The editor's status check and its pairing payload both reach the stand-in (the
        // process-wide manager's probes are not counted).
        ASSERT_TRUE(waitOnMessageThread([&] {
            const auto sent = editorRequests(server.requests());
            return hasRequest(sent, "GET /api/v1/status ") && hasRequest(sent, "GET /api/v1/pairing-payload ");
        })) << describe(server.requests());
        // A message thread that waited for one of these requests would run again only once
        // the request had ended. Through a whole status cycle of the editor's timer it runs
        // while the stand-in still holds each of them open (bench/editor prints how quickly
        // it answers), and the engine is never shown connected.
        int ticksBefore = 0;
        onMessageThread([&] { ticksBefore = f.editor->timerTicks; });
        bool ranWhileStatusHeld = false;
        bool ranWhilePayloadHeld = false;
        bool shownConnected = false;
        EXPECT_TRUE(waitOnMessageThread([&] {
            const auto held = editorRequests(server.heldOpen());
            ranWhileStatusHeld = ranWhileStatusHeld || hasRequest(held, "GET /api/v1/status ");
            ranWhilePayloadHeld = ranWhilePayloadHeld || hasRequest(held, "GET /api/v1/pairing-payload ");
            shownConnected = shownConnected || f.editor->engineConnected || f.editor->engineStateText == "Engine Connected";
            return f.editor->timerTicks - ticksBefore > 30 && (! c.holds || (ranWhileStatusHeld && ranWhilePayloadHeld));
        }));
        EXPECT_FALSE(shownConnected);
        if (c.holds)
        {
            EXPECT_TRUE(ranWhileStatusHeld);
            EXPECT_TRUE(ranWhilePayloadHeld);
            ASSERT_TRUE(waitOnMessageThread([&] { return ! editorRequests(server.heldOpen()).empty(); }));
        }
        // Closing ends the requests the stand-in still holds: none is open once it returns.
        std::vector<std::string> stillHeld;
        onMessageThread([&] {
            f.close();
            stillHeld = editorRequests(server.heldOpen());
        });
        EXPECT_TRUE(stillHeld.empty()) << describe(stillHeld);
    }
}

TEST(EditorStandIn, ClosingCutsTheRequestsAStuckEngineHolds)
{
    struct Case
    {
        const char* name;
        StandInHttpServer::Behaviour behaviour;
    };
    const Case cases[] = {
        { "silent", StandInHttpServer::hang() },
        { "trickling", StandInHttpServer::trickle(20) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandInHttpServer server(EngineRequests::enginePort, c.behaviour);
        ASSERT_TRUE(server.listening());
        Fixture f(State::Connected);
        onMessageThread([&] {
            // Bounds far beyond the test's run: only being asked to stop can end the page's
            // requests, so no deadline can pass for the editor closing them.
            auto& limits = f.editor->remoteTab.requestLimits;
            limits.connectTimeoutMs = limits.writeTimeoutMs = limits.readTimeoutMs = limits.deadlineMs = 10 * 60 * 1000;
            f.editor->selectTab(4);
        });
        // The Remote Session page polls while it shows; the stand-in holds the poll open.
        ASSERT_TRUE(waitOnMessageThread([&] { return hasRequest(server.requests(), "GET /api/v1/remote/status "); }, 10000))
            << describe(server.requests());
        onMessageThread([&] { f.close(); });
        // Every connection the editor made was closed by the editor while the stand-in still
        // held it open, the page's poll among them.
        EXPECT_TRUE(waitOnMessageThread([&] { return editorRequests(server.requests()).size() == editorRequests(server.closedByPeer()).size(); },
                              10000))
            << "sent:\n" << describe(editorRequests(server.requests())) << "closed by the editor:\n" << describe(server.closedByPeer());
        EXPECT_TRUE(hasRequest(server.closedByPeer(), "GET /api/v1/remote/status ")) << describe(server.closedByPeer());
    }
}

namespace
{
/** A scripted engine: status, pairing payload, a pending list and decisions that the test sets. */
struct ScriptedEngine
{
    std::mutex lock;
    std::string statusReply = R"({"app":"Quorvin","desktopName":"Stand-in","port":8080,"recordingsPath":"relative/path"})";
    std::string payloadReply = R"({"qrPayload":"{\"v\":1}","desktopName":"Stand-in","networkCandidates":[{"label":"Wi-Fi","host":"192.168.1.5"}],"port":8080})";
    std::string pending = R"({"ok":true,"requests":[]})";
    std::string decision = R"({"ok":true})";
    int decisionStatus = 200;
    std::vector<std::string> decisions;
    /** While set, decisions wait for their answer. */
    std::atomic<bool> holdDecisions { false };

    StandInHttpServer server { EngineRequests::enginePort, [this](int fd, const std::string& request, StandInHttpServer& self) {
                                  const auto line = request.substr(0, request.find("\r\n"));
                                  std::string body = "{}";
                                  int status = 200;
                                  {
                                      const std::lock_guard<std::mutex> guard(lock);
                                      if (line.find(" /api/v1/status ") != std::string::npos)
                                          body = statusReply;
                                      else if (line.find(" /api/v1/pairing-payload ") != std::string::npos)
                                          body = payloadReply;
                                      else if (line.find(" /api/v2/pairing/requests/pending ") != std::string::npos)
                                          body = pending;
                                      else if (line.find(" /api/v2/pairing/requests/decision ") != std::string::npos)
                                      {
                                          decisions.push_back(request.substr(request.find("\r\n\r\n") + 4));
                                          body = decision;
                                          status = decisionStatus;
                                      }
                                  }
                                  while (line.find("/decision ") != std::string::npos && holdDecisions.load() && ! self.stopping())
                                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  StandInHttpServer::sendAll(fd, StandInHttpServer::reply(status, body));
                              } };

    void set(std::string& field, const std::string& value)
    {
        const std::lock_guard<std::mutex> guard(lock);
        field = value;
    }
};
} // namespace

TEST(EditorStandIn, ExpiryAndRefusedDecisions)
{
    ScriptedEngine engine;
    Fixture f(State::Connected);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.engineConnected && e.qrPayload == "{\"v\":1}"; }));
    onMessageThread([&] {
        // A relative folder in the reply never reaches the take library.
        EXPECT_EQ("relative/path", f.editor->recordingsPath);
        EXPECT_FALSE(f.processor->takeLibrary.getDirectory().getFullPathName().endsWith("relative/path"));
    });

    engine.set(engine.pending, R"({"ok":true,"requests":[{"requestId":"r1","expiresInSeconds":2}]})");
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId == "r1"; }));
    onMessageThread([&] {
        auto& t = f.editor->connectTab;
        EXPECT_EQ("Android phone", t.pendingDeviceName);
        EXPECT_EQ("Local network", t.pendingSourceAddress);
        EXPECT_EQ("Nearby", t.pendingConnectionMethod);
        EXPECT_EQ(2, t.pendingExpiresInSeconds);
        EXPECT_TRUE(t.approveButton.isVisible());
    });

    // The engine refuses: its text is shown and the card stays until a poll finds none.
    engine.set(engine.decision, R"({"ok":false,"error":"Pairing request is no longer pending"})");
    onMessageThread([&] {
        // A double click sends one decision.
        f.editor->connectTab.approveButton.triggerClick();
        f.editor->connectTab.approveButton.triggerClick();
    });
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.statusMessage == "Pairing request is no longer pending"; }));
    onMessageThread([&] {
        auto& t = f.editor->connectTab;
        EXPECT_EQ("Approve", t.approveButton.getButtonText());
        EXPECT_TRUE(t.approveButton.isEnabled());
        EXPECT_EQ("r1", t.pendingRequestId);
    });
    {
        const std::lock_guard<std::mutex> guard(engine.lock);
        ASSERT_EQ(1u, engine.decisions.size());
        EXPECT_EQ(R"({"approved":true,"requestId":"r1"})", engine.decisions[0]);
    }

    // Expiry: the engine drops the request, the card and the message go.
    engine.set(engine.pending, R"({"ok":true,"requests":[]})");
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId.isEmpty(); }));
    onMessageThread([&] {
        auto& t = f.editor->connectTab;
        EXPECT_TRUE(t.statusMessage.isEmpty());
        EXPECT_FALSE(t.approveButton.isVisible());
        EXPECT_TRUE(t.requestCardBounds.isEmpty());
    });

    // While a decision is on its way: both buttons off, "Sending...", and no poll
    // changes the card (the engine has dropped the request meanwhile).
    engine.set(engine.pending, R"({"ok":true,"requests":[{"requestId":"r2"}]})");
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId == "r2"; }));
    engine.set(engine.decision, "<html>");
    engine.holdDecisions = true;
    f.click(f.editor->connectTab.rejectButton);
    engine.set(engine.pending, R"({"ok":true,"requests":[]})");
    letMessageLoopRun(1500);
    onMessageThread([&] {
        auto& t = f.editor->connectTab;
        EXPECT_FALSE(t.approveButton.isEnabled());
        EXPECT_FALSE(t.rejectButton.isEnabled());
        EXPECT_EQ("Sending...", t.approveButton.getButtonText());
        EXPECT_EQ("Reject", t.rejectButton.getButtonText());
        EXPECT_EQ("r2", t.pendingRequestId);
    });
    engine.set(engine.pending, R"({"ok":true,"requests":[{"requestId":"r2"}]})");
    // An answer that is no JSON at all.
    engine.holdDecisions = false;
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.statusMessage == "Invalid engine response. Retry the approval."; }));
}

TEST(EditorStandIn, PayloadThatCannotBeShownKeepsTheShownCode)
{
    ScriptedEngine engine;
    Fixture f(State::Connected);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.engineConnected && e.qrPayload == "{\"v\":1}"; }));
    juce::Image shownImage;
    onMessageThread([&] { shownImage = f.editor->qrImage; });

    // Too long for any QR code, or a port that is no number: nothing of it is taken over.
    const std::string tooLong = std::string(R"({"qrPayload":")") + std::string(3000, 'x') + R"(","desktopName":"Other","port":8080})";
    const std::string badPort = R"({"qrPayload":"{\"v\":2}","desktopName":"Other","port":"8080"})";
    for (const auto& reply : { tooLong, badPort })
    {
        engine.set(engine.payloadReply, reply);
        const int before = engine.server.connections();
        onMessageThread([&] { f.editor->connectTab.refreshButton.triggerClick(); });
        ASSERT_TRUE(waitOnMessageThread([&] { return engine.server.connections() > before && ! f.editor->pairingPayloadInFlight.load(); }));
        letMessageLoopRun(100);
        onMessageThread([&] {
            auto& e = *f.editor;
            EXPECT_EQ("{\"v\":1}", e.qrPayload);
            EXPECT_EQ("Stand-in", e.desktopName);
            EXPECT_EQ(juce::StringArray("Wi-Fi: 192.168.1.5"), e.routes);
            EXPECT_TRUE(e.qrImage == shownImage);
            EXPECT_TRUE(e.connectTab.qrImage == shownImage);
        });
    }
    // A good payload after them is shown.
    engine.set(engine.payloadReply, R"({"qrPayload":"{\"v\":3}","desktopName":"Other","ips":["10.0.0.9"]})");
    onMessageThread([&] { f.editor->connectTab.refreshButton.triggerClick(); });
    ASSERT_TRUE(f.onPage([](auto& e) { return e.qrPayload == "{\"v\":3}"; }));
    onMessageThread([&] {
        EXPECT_FALSE(f.editor->qrImage == shownImage);
        EXPECT_EQ(juce::StringArray("10.0.0.9"), f.editor->connectTab.routes);
        EXPECT_EQ("Other", f.editor->connectTab.desktopName);
    });
}

TEST(EditorStandIn, RecordingsFolderOnlyWhenItExists)
{
    ScriptedEngine engine;
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    const auto existing = home.getChildFile("Engine Recordings");
    existing.createDirectory();
    const auto missing = home.getChildFile("No Such Folder");
    const auto file = home.getChildFile("a-file.txt");
    file.replaceWithText("x");

    Fixture f(State::Connected);
    const auto libraryFolder = [&] { return f.processor->takeLibrary.getDirectory(); };
    const auto original = libraryFolder();
    for (const auto& path : { missing, file })
    {
        engine.set(engine.statusReply, nlohmann::json({ { "app", "Quorvin" }, { "recordingsPath", path.getFullPathName().toStdString() } }).dump());
        ASSERT_TRUE(f.onPage([&](auto& e) { return e.recordingsPath == path.getFullPathName(); }));
        letMessageLoopRun(100);
        EXPECT_EQ(original, libraryFolder()) << path.getFullPathName();
    }
    engine.set(engine.statusReply, nlohmann::json({ { "app", "Quorvin" }, { "recordingsPath", existing.getFullPathName().toStdString() } }).dump());
    EXPECT_TRUE(waitOnMessageThread([&] { return libraryFolder() == existing; }));
}

// The real engine and a phone -------------------------------------------------------------

TEST(EditorWithEngine, ConnectsAndShowsTheEngine)
{
    Fixture f(State::Connected);
    const auto status = engineGet("/api/v1/status");
    ASSERT_TRUE(f.onPage([](auto& e) { return e.engineConnected && e.qrImage.isValid(); }));
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_EQ("Engine Connected", e.engineStateText);
        EXPECT_EQ(e.statusPillColour(), e.lookAndFeel.palette.success);
        EXPECT_EQ(juce::String(status["desktopName"].get<std::string>()), e.desktopName);
        EXPECT_EQ(juce::String(status["desktopId"].get<std::string>()), e.desktopId);
        EXPECT_TRUE(e.connectTab.engineConnected);
        EXPECT_TRUE(e.connectTab.refreshButton.isVisible());
        EXPECT_FALSE(e.connectTab.retryButton.isVisible());
        EXPECT_TRUE(e.routes.contains("Network: 192.168.77.1")) << e.routes.joinIntoString(" | ");
        EXPECT_EQ(e.routes, e.connectTab.routes);
        EXPECT_EQ(8080, e.connectTab.port);
        EXPECT_TRUE(e.connectTab.getDescription().startsWith("Scan the QR code with Quorvin on Android. Computer "));
        EXPECT_TRUE(e.settingsTab.engineConnected);
        EXPECT_EQ("Engine Connected", e.settingsTab.engineStateText);
        EXPECT_EQ(e.desktopName, e.settingsTab.desktopName);
    });

    // The engine's recordings folder becomes the take library's.
    const juce::File folder(juce::String(status["recordingsPath"].get<std::string>()));
    ASSERT_TRUE(folder.isDirectory());
    EXPECT_TRUE(f.onPage([&](auto&) { return f.processor->takeLibrary.getDirectory() == folder; }));

    // Copy Pairing Info.
    f.click(f.editor->connectTab.copyButton);
    onMessageThread([&] {
        auto& e = *f.editor;
        juce::String expected = "Quorvin: " + e.desktopName + "\n";
        for (const auto& route : e.routes)
            expected << route << "\n";
        expected << "Port: 8080\n";
        EXPECT_EQ(expected, juce::SystemClipboard::getTextFromClipboard());
    });

    // The engine goes away while the manager still reports it: the editor turns offline.
    // (Its pairing code stays for when the engine is back.) The engine is held stopped, so
    // it holds its port and no other engine can take it meanwhile; it runs on afterwards.
    const int enginePid = juce::SystemStats::getEnvironmentVariable("QV_ENGINE_PID", "0").getIntValue();
    ASSERT_GT(enginePid, 0) << "QV_ENGINE_PID names the sandbox's engine";
    juce::String shownPayload;
    onMessageThread([&] { shownPayload = f.editor->qrPayload; });
    ASSERT_TRUE(shownPayload.isNotEmpty());
    struct Resume
    {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume { enginePid };
    ASSERT_EQ(0, ::kill(enginePid, SIGSTOP));
    EXPECT_TRUE(f.onPage([](auto& e) { return ! e.engineConnected && e.engineStateText == "Engine Unavailable"; }, 20000));
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_FALSE(e.connectTab.engineConnected);
        EXPECT_EQ("Engine Unavailable", e.connectTab.engineStateText);
        EXPECT_FALSE(e.settingsTab.engineConnected);
        EXPECT_NE(e.statusPillColour(), e.lookAndFeel.palette.success);
        // The same pairing code: the page may have fetched it again before the engine
        // stopped, with a new time stamp on it.
        EXPECT_TRUE(withoutItsTime(e.qrPayload).contains("pairingToken")) << e.qrPayload;
        EXPECT_EQ(withoutItsTime(shownPayload), withoutItsTime(e.qrPayload));
    });
    ASSERT_EQ(0, ::kill(enginePid, SIGCONT));
    EXPECT_TRUE(f.onPage([](auto& e) { return e.engineConnected && e.connectTab.engineConnected; }, 20000));
}

TEST(EditorWithEngine, QrCodeReadsBackAsTheEnginePayload)
{
    Fixture f(State::Connected);
    // (The constructor fetches the payload at once, so the code can be known before the
    // page shows it: wait for the connected page.)
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.engineConnected && e.connectTab.qrImage.isValid(); }));
    const auto file = juce::File::createTempFile(".png");
    juce::String shown;
    onMessageThread([&] {
        shown = f.editor->qrPayload;
        writePng(snapshotOf(*f.editor), file);
    });
    int code = 0;
    const auto decoded = run({ "zbarimg", "--raw", "-q", "-Sbinary", file.getFullPathName() }, &code);
    const auto keepAs = juce::SystemStats::getEnvironmentVariable("QV_FAILED_SHOT", {});
    if (code != 0 && juce::File::isAbsolutePath(keepAs))
        file.copyFileTo(juce::File(keepAs));
    file.deleteFile();
    EXPECT_EQ(0, code);
    // The code on screen holds the payload text exactly as the editor received it ...
    EXPECT_EQ(shown, juce::String::fromUTF8(decoded.toRawUTF8()).upToLastOccurrenceOf("\n", false, false));
    // ... which is the engine's payload (the engine stamps each one with its time).
    const auto onScreen = withoutItsTime(shown);
    ASSERT_TRUE(onScreen.contains("pairingToken")) << shown;
    EXPECT_EQ(withoutItsTime(juce::String::fromUTF8(engineGet("/api/v1/pairing-payload")["qrPayload"].get<std::string>().c_str())), onScreen);
}

TEST(EditorWithEngine, PhoneIsApprovedOrRejectedFromTheCard)
{
    Fixture f(State::Connected);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.engineConnected; }));

    auto [filed, filedReply] = phone("/api/v2/pairing/requests", pairingRequest("phone-1", "Pixel 8"));
    ASSERT_EQ(202, filed) << filedReply.dump();
    const auto filedAt = Clock::now();
    int ticksAtFiling = 0;
    onMessageThread([&] { ticksAtFiling = f.editor->timerTicks; });
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId == "phone-1"; }, 10000));
    int ticksToCard = 0;
    onMessageThread([&] { ticksToCard = f.editor->timerTicks - ticksAtFiling; });
    std::printf("approval card after %.0f ms, %d timer ticks\n", msSince(filedAt), ticksToCard);
    // The pending list is polled every 30 ticks of the editor's own timer: the card comes
    // with the next poll, or the one after when a poll was already out (counted in ticks,
    // so a slow machine's late timer does not count against it).
    EXPECT_LE(ticksToCard, 3 * 30);
    int firstExpiry = 0;
    onMessageThread([&] {
        auto& t = f.editor->connectTab;
        EXPECT_EQ("Pixel 8", t.pendingDeviceName);
        EXPECT_EQ("qr", t.pendingConnectionMethod);
        EXPECT_EQ("192.168.77.2", t.pendingSourceAddress);
        firstExpiry = t.pendingExpiresInSeconds;
        EXPECT_GE(firstExpiry, 115);
        EXPECT_LE(firstExpiry, 120);
        EXPECT_TRUE(t.approveButton.isVisible());
        EXPECT_FALSE(t.requestCardBounds.isEmpty());
    });
    // The countdown follows the engine's polls.
    EXPECT_TRUE(f.onPage([&](auto& e) { return e.connectTab.pendingExpiresInSeconds < firstExpiry; }, 4000));
    screenshot(f, "connect-approval");

    EXPECT_EQ("pending", pairingStatus("phone-1").value("state", ""));
    f.click(f.editor->connectTab.approveButton);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId.isEmpty() && ! e.pairingDecisionInFlight.load(); }));
    const auto approved = pairingStatus("phone-1");
    EXPECT_EQ("approved", approved.value("state", "")) << approved.dump();
    const auto identity = nlohmann::json::parse(
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(".quorvin/config.json").loadFileAsString().toStdString());
    EXPECT_EQ(identity["pairingToken"], approved["pairingToken"]);

    ASSERT_EQ(202, phone("/api/v2/pairing/requests", pairingRequest("phone-2", "Galaxy")).first);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId == "phone-2"; }));
    f.click(f.editor->connectTab.rejectButton);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId.isEmpty() && ! e.pairingDecisionInFlight.load(); }));
    const auto rejected = pairingStatus("phone-2");
    EXPECT_FALSE(rejected.contains("pairingToken")) << rejected.dump();
    EXPECT_EQ("rejected", rejected.value("state", "")) << rejected.dump();
}

TEST(EditorWithEngine, SettingsAppearanceAutoLoadRescanAndDiagnostics)
{
    Fixture f(State::Connected, AppearanceMode::Light);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.engineConnected && ! e.routes.isEmpty(); }));
    onMessageThread([&] { f.editor->selectTab(3); });

    // Dark: the processor keeps it, the palette follows, and reopening the editor shows it.
    f.click(f.editor->settingsTab.darkButton);
    onMessageThread([&] {
        auto& e = *f.editor;
        EXPECT_EQ(AppearanceMode::Dark, f.processor->appearanceMode.load());
        EXPECT_TRUE(e.lookAndFeel.palette.dark);
        EXPECT_TRUE(isActive(e.settingsTab.darkButton));
        EXPECT_FALSE(isActive(e.settingsTab.lightButton));
        const auto shot = snapshotOf(e);
        EXPECT_EQ(e.lookAndFeel.palette.background.getARGB(), shot.getPixelAt(8, 300).getARGB());
        f.close();
        f.open();
        EXPECT_TRUE(f.editor->lookAndFeel.palette.dark);
        EXPECT_TRUE(isActive(f.editor->settingsTab.darkButton));
    });
    ASSERT_TRUE(f.onPage([](auto& e) { return e.engineConnected && ! e.routes.isEmpty(); }));

    // Auto-load is saved with the host state.
    ASSERT_TRUE(f.editor->settingsTab.autoLoadToggle.getToggleState());
    f.click(f.editor->settingsTab.autoLoadToggle);
    onMessageThread([&] {
        EXPECT_FALSE(f.processor->autoLoad.load());
        juce::MemoryBlock state;
        f.processor->getStateInformation(state);
        QuorvinPluginAudioProcessor restored;
        restored.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        EXPECT_FALSE(restored.autoLoad.load());
        EXPECT_EQ(AppearanceMode::Dark, restored.appearanceMode.load());
        EXPECT_TRUE(f.editor->footerItems().contains("Auto-load off"));
    });

    // Rescan: the library forgets its complete scan (which its periodic scans never do)
    // and its scanner runs again.
    ASSERT_TRUE(f.onPage([&](auto&) { return f.processor->takeLibrary.hasScannedOnce(); }));
    uint64_t scansBefore = 0;
    onMessageThread([&] {
        auto& library = f.processor->takeLibrary;
        scansBefore = library.scanCount.load();
        f.editor->settingsTab.rescanButton.onClick();
        // Unless the woken scanner has already finished its pass, the library has forgotten.
        EXPECT_TRUE(! library.hasScannedOnce() || library.scanCount.load() > scansBefore);
    });
    EXPECT_TRUE(f.onPage([&](auto&) {
        return f.processor->takeLibrary.hasScannedOnce() && f.processor->takeLibrary.scanCount.load() > scansBefore;
    }));

    // Open shows the library's folder in the file manager (never started here).
    FileManager::Commands launched;
    FileManager::setLauncher([&](const FileManager::Commands& commands) {
        launched = commands;
        return true;
    });
    f.click(f.editor->settingsTab.openFolderButton);
    FileManager::setLauncher({});
    EXPECT_EQ(FileManager::revealCommands(f.processor->takeLibrary.getDirectory()), launched);

    // Diagnostics, with a heartbeat and a failure message.
    const auto heartbeat = juce::Time(2026, 11, 14, 16, 31, 44).toMilliseconds();
    {
        const std::lock_guard<std::mutex> guard(f.lifecycle->lock);
        auto& s = f.lifecycle->snapshot;
        s.helperPath = "/opt/Quorvin Engine";
        s.clientId = "client-1";
        s.launchDetail = "launched";
        s.lastContactMs = heartbeat;
        s.message = "Something failed";
    }
    f.click(f.editor->settingsTab.copyDiagnosticsButton);
    onMessageThread([&] {
        auto& e = *f.editor;
        const auto expected = "Engine: Connected\nPort: 8080\nLAN routes: " + e.routes.joinIntoString(", ")
                              + "\nPhone requirement: same Wi-Fi, hotspot or USB tether as this computer\nLifecycle: Engine Connected\n"
                                "Helper: /opt/Quorvin Engine\nClient: client-1\nLaunch: launched\nLast heartbeat: 14 Dec 2026 4:31:44pm\n"
                                "Error: Something failed\n";
        EXPECT_EQ(expected, juce::SystemClipboard::getTextFromClipboard());
    });
}

TEST(EditorWithEngine, Screenshots)
{
    Fixture f(State::Connected);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.engineConnected && e.qrImage.isValid(); }));
    screenshot(f, "connect-pairing");
    onMessageThread([&] { f.editor->selectTab(3); });
    screenshot(f, "settings-connected");
    onMessageThread([&] { f.editor->selectTab(0); });
    ASSERT_EQ(202, phone("/api/v2/pairing/requests", pairingRequest("shot-1", "Pixel 8")).first);
    ASSERT_TRUE(f.onPage([](auto& e) { return e.connectTab.pendingRequestId == "shot-1"; }));
    screenshot(f, "connect-approval");
}
