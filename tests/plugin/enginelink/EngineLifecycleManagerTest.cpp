// The engine lifecycle manager pass by pass, on a fake clock with a fake engine and a
// fake launcher: attempts and cycles, registration, heartbeats, messages, helper
// locations and the lease body; and the running plug-in's HTTP exchange cut short.

#include "enginelink/EngineLifecycleManager.h"
#include "StandInHttpServer.h"

#include "WaitFor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace
{
using Manager = EngineLifecycleManager;
using State = EngineLifecycleManager::State;
using Reply = EngineLifecycleManager::HttpReply;

/** head, then `levels` nested arrays, then tail: a reply `levels` + 1 deep when head opens an object. */
std::string nestedIn(const std::string& head, int levels, const std::string& tail)
{
    return head + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + tail;
}

const char* const kStatus = "/api/v1/status";
const char* const kRegister = "/api/v1/engine-clients/register";
const char* const kHeartbeat = "/api/v1/engine-clients/heartbeat";
const char* const kUnregister = "/api/v1/engine-clients/unregister";
const char* const kModule = "/home/u/.vst3/Quorvin.vst3/Contents/x86_64-linux/Quorvin.so";
const char* const kInBundle = "/home/u/.vst3/Quorvin.vst3/Contents/Helpers/Quorvin Engine.app";
const char* const kPortMessage = "Port 8080 is used by another app. Quit that app, then retry.";
const char* const kLost = "Engine connection was lost; reconnecting.";
const char* const kNotReady = "The engine did not become ready in time.";

struct Request
{
    int64_t atMs;
    std::string path;
    std::string body;
};

/** The machine as the manager sees it; the test owns it and changes it between passes. */
struct World
{
    int64_t steady = 5'000'000;
    int64_t wall = 1'765'000'000'000;
    std::function<Reply(const std::string& path)> engine;
    std::vector<Request> requests;
    std::vector<std::pair<std::string, std::vector<std::string>>> opens;
    std::vector<std::string> kickstarts;
    std::set<std::string> directories { kInBundle };
    std::set<std::string> files { std::string(kInBundle) + "/Contents/MacOS/Quorvin Engine" };
    bool kickstartSucceeds = false;
    bool openSucceeds = true;
    bool hostNameReadable = true;
    std::string hostName = "Studio.local";
    std::vector<std::string> log;
    int reapCalls = 0;
    Manager::Timings timings;
    // An engine that never answers holds a request until the manager interrupts it.
    std::mutex hangLock;
    std::condition_variable hangEnds;
    bool interrupted = false;
    // An engine that holds a request whatever the manager does, until the test lets it go.
    bool letGo = false;
    // The bounds the manager gave its last requests (Services::lastPost).
    std::vector<int64_t> lastPostBoundsMs;

    Reply hangUntilLetGo()
    {
        std::unique_lock<std::mutex> guard(hangLock);
        hangEnds.wait(guard, [this] { return letGo; });
        return {};
    }

    void letGoOfHeldRequests()
    {
        const std::lock_guard<std::mutex> guard(hangLock);
        letGo = true;
        hangEnds.notify_all();
    }

    Reply hangUntilInterrupted()
    {
        std::unique_lock<std::mutex> guard(hangLock);
        hangEnds.wait(guard, [this] { return interrupted; });
        return {};
    }

    std::vector<Request> requestsTo(const std::string& path) const
    {
        std::vector<Request> found;
        for (const auto& r : requests)
            if (r.path == path)
                found.push_back(r);
        return found;
    }

    /** When the requests to path were made, in ms after from. */
    std::vector<int64_t> timesOf(const std::string& path, int64_t from) const
    {
        std::vector<int64_t> times;
        for (const auto& r : requestsTo(path))
            times.push_back(r.atMs - from);
        return times;
    }
};

/** first, first + step, ... below end. */
std::vector<int64_t> series(int64_t first, int64_t end, int64_t step)
{
    std::vector<int64_t> out;
    for (int64_t t = first; t < end; t += step)
        out.push_back(t);
    return out;
}

std::vector<int64_t> joined(std::vector<int64_t> a, const std::vector<int64_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
}

class FakeServices final : public Manager::Services
{
public:
    explicit FakeServices(World& w) : world(w) {}
    int64_t steadyMs() override { return world.steady; }
    int64_t wallClockMs() override { return world.wall; }
    Reply get(const std::string& path) override { return answer(path, {}); }
    Reply post(const std::string& path, const std::string& body) override { return answer(path, body); }
    Reply lastPost(const std::string& path, const std::string& body, std::chrono::milliseconds bound) override
    {
        world.lastPostBoundsMs.push_back(bound.count());
        return answer(path, body);
    }
    std::string ownModulePath() override { return kModule; }
    bool isDirectory(const std::string& path) override { return world.directories.count(path) > 0; }
    bool isRegularFile(const std::string& path) override { return world.files.count(path) > 0; }
    bool kickstartLaunchAgent(const std::string& label, int timeoutMs) override
    {
        EXPECT_EQ(timeoutMs, 2000);
        world.kickstarts.push_back(label);
        return world.kickstartSucceeds;
    }
    Manager::LaunchOutcome openApplication(const std::string& bundle, const std::vector<std::string>& arguments,
                                           int timeoutMs) override
    {
        EXPECT_EQ(timeoutMs, 2000);
        world.opens.emplace_back(bundle, arguments);
        Manager::LaunchOutcome outcome;
        outcome.succeeded = world.openSucceeds;
        outcome.pid = 4242;
        return outcome;
    }
    void reapLaunchedPrograms() override { ++world.reapCalls; }
    bool readHostName(std::string& name) override
    {
        name = world.hostName;
        return world.hostNameReadable;
    }
    int64_t processId() override { return 31337; }
    void log(const std::string& line) override { world.log.push_back(line); }
    Manager::Timings timings() override { return world.timings; }
    void interrupt() override
    {
        const std::lock_guard<std::mutex> guard(world.hangLock);
        world.interrupted = true;
        world.hangEnds.notify_all();
    }

private:
    Reply answer(const std::string& path, const std::string& body)
    {
        {
            const std::lock_guard<std::mutex> guard(world.hangLock);
            world.requests.push_back({ world.steady, path, body });
        }
        return world.engine ? world.engine(path) : Reply {};
    }
    World& world;
};

Reply reply(int status, std::string body)
{
    return { true, status, std::move(body) };
}

/** An engine of ours: the status names the app, every lease request is accepted. */
Reply ourEngine(const std::string& path)
{
    if (path == kStatus)
        return reply(200, R"({"app":"Quorvin","ok":true})");
    return reply(200, R"({"clientCount":1,"ok":true})");
}

Reply nothingListening(const std::string&)
{
    return {};
}

struct Fixture
{
    World world;
    std::unique_ptr<Manager> manager = std::make_unique<Manager>(std::make_unique<FakeServices>(world), false);

    Fixture() { manager->resolveHelperPath(); }

    /** Passes every 250 ms of fake time for the given span, the first one at once. */
    void passFor(int64_t spanMs)
    {
        const int64_t end = world.steady + spanMs;
        while (world.steady < end)
        {
            manager->runPass();
            world.steady += 250;
        }
    }

    /** Passes when the worker would make them: each after the wait it asks for. */
    void runLikeWorker(int64_t spanMs)
    {
        const int64_t end = world.steady + spanMs;
        while (world.steady < end)
        {
            world.steady += manager->nextPassDelayMs();
            manager->runPass();
        }
    }

    void passAt(int64_t deltaMs)
    {
        world.steady += deltaMs;
        manager->runPass();
    }

    Manager::Snapshot snapshot() const { return manager->getSnapshot(); }

    State state() const { return static_cast<State>(snapshot().state); }

    void connect()
    {
        world.engine = ourEngine;
        manager->addClient(0);
        manager->runPass();
        ASSERT_EQ(state(), State::Connected);
    }
};
} // namespace

TEST(EngineLifecycle, StateTexts)
{
    const std::vector<std::pair<int32_t, const char*>> cases {
        { 0, "Not requested" },         { 1, "Starting Engine..." }, { 2, "Engine Connected" },
        { 3, "Engine Unavailable" },    { 4, "Stopping Engine..." }, { 5, "Engine Unavailable" },
        { -1, "Engine Unavailable" },   { 1 << 30, "Engine Unavailable" },
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(Manager::stateText(value), juce::String(text)) << value;
}

TEST(EngineLifecycle, InitialSnapshotAndClientId)
{
    Fixture f;
    const auto s = f.snapshot();
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.stateText, "Not requested");
    EXPECT_EQ(s.helperPath, kInBundle);
    EXPECT_TRUE(s.launchDetail.isEmpty());
    EXPECT_TRUE(s.message.isEmpty());
    EXPECT_EQ(s.lastContactMs, 0);
    // A version-4 UUID without dashes, different for every manager.
    ASSERT_EQ(s.clientId.length(), 32);
    EXPECT_TRUE(s.clientId.containsOnly("0123456789abcdef"));
    EXPECT_EQ(s.clientId[12], '4');
    EXPECT_TRUE(juce::String("89ab").containsChar(s.clientId[16]));
    EXPECT_NE(Fixture().snapshot().clientId, s.clientId);
}

TEST(EngineLifecycle, LeaseHostName)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { "Studio.local", "Studio" },      { "Studio.LOCAL", "Studio" },  { "Studio.LoCaL", "Studio" },
        { "Studio", "Studio" },            { "a.local.b.local", "a.local.b" }, { "box.localdomain", "box" },
        { "studio.lan", "studio.lan" },    { ".local", "" },             { "", "" },
    };
    for (const auto& [raw, sent] : cases)
        EXPECT_EQ(Manager::leaseHostName(raw), sent) << raw;
}

TEST(EngineLifecycle, LeaseBodyIsCompactWithSortedKeys)
{
    Fixture f;
    f.world.engine = ourEngine;
    const auto id = f.snapshot().clientId.toStdString();
    const std::vector<std::tuple<bool, std::string, std::string>> cases {
        { true, "Studio.LOCAL", "Studio" },
        { true, "mixroom", "mixroom" },
        { false, "Studio.local", "" }, // unreadable host name
    };
    for (const auto& [readable, raw, sent] : cases)
    {
        f.world.requests.clear();
        f.world.hostNameReadable = readable;
        f.world.hostName = raw;
        EXPECT_TRUE(f.manager->sendLeaseRequest(kHeartbeat));
        ASSERT_EQ(f.world.requests.size(), 1u);
        EXPECT_EQ(f.world.requests[0].path, kHeartbeat);
        EXPECT_EQ(f.world.requests[0].body, R"({"clientId":")" + id + R"(","hostName":")" + sent
                                                 + R"(","pluginVersion":"1.2.0","processId":31337})");
    }
}

TEST(EngineLifecycle, LeaseReplies)
{
    const std::vector<std::tuple<Reply, bool, const char*>> cases {
        { reply(200, R"({"ok":true})"), true, "accepted" },
        { reply(200, R"({"clientCount":2,"ok":true})"), true, "accepted with more keys" },
        { reply(200, R"({"ok":false})"), false, "ok false" },
        { reply(200, R"({"clientCount":1})"), false, "no ok" },
        { reply(200, R"({"ok":"true"})"), false, "ok as a string" },
        { reply(200, R"({"ok":1})"), false, "ok as a number" },
        { reply(200, ""), false, "empty body" },
        { reply(200, "[true]"), false, "not an object" },
        { reply(200, "{oops"), false, "not JSON" },
        { reply(200, nestedIn(R"({"ok":true,"x":)", 127, "}")), true, "nested as deep as a reply may" },
        { reply(200, nestedIn(R"({"ok":true,"x":)", 128, "}")), false, "nested deeper than a reply may" },
        { reply(200, nestedIn(R"({"ok":true,"x":)", 10000, "}")), false, "nested 10,000 deep" },
        { reply(400, R"({"ok":true})"), false, "another status" },
        { Reply {}, false, "no reply" },
    };
    for (const auto& [answer, accepted, what] : cases)
    {
        Fixture f;
        f.world.engine = [answer = answer](const std::string&) { return answer; };
        EXPECT_EQ(f.manager->sendLeaseRequest(kRegister), accepted) << what;
    }
}

TEST(EngineLifecycle, StatusReplies)
{
    struct Case
    {
        Reply status;
        bool ours;
        const char* message;
        const char* what;
    };
    const std::vector<Case> cases {
        { reply(200, R"({"app":"Quorvin"})"), true, "", "ours" },
        { reply(200, R"({"app":"quorvin"})"), false, kPortMessage, "app differs in case" },
        { reply(200, R"({"name":"Quorvin"})"), false, kPortMessage, "no app" },
        { reply(200, R"({"app":7})"), false, kPortMessage, "app not a string" },
        { reply(200, R"(["Quorvin"])"), false, kPortMessage, "not an object" },
        { reply(200, "<html>hello</html>"), false, kPortMessage, "not JSON" },
        { reply(200, nestedIn(R"({"app":"Quorvin","x":)", 10000, "}")), false, kPortMessage, "nested 10,000 deep" },
        { reply(503, R"({"app":"Quorvin"})"), false, "", "503" },
        { Reply {}, false, "", "no reply" },
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.world.engine = [&c](const std::string& path) {
            return path == kStatus ? c.status : reply(200, R"({"ok":true})");
        };
        f.manager->addClient(0);
        f.manager->runPass();
        const auto s = f.snapshot();
        EXPECT_EQ(s.state, static_cast<int32_t>(c.ours ? State::Connected : State::Starting)) << c.what;
        EXPECT_EQ(s.message, c.message) << c.what;
        EXPECT_EQ(f.world.requestsTo(kRegister).size(), c.ours ? 1u : 0u) << c.what;
        // A failed first attempt of the cycle launches; a found engine is not launched.
        EXPECT_EQ(f.world.opens.size(), c.ours ? 0u : 1u) << c.what;
        EXPECT_EQ(s.lastContactMs, c.ours ? f.world.wall : 0) << c.what;
    }
}

TEST(EngineLifecycle, RefusedRegistrationIsAFailedAttempt)
{
    Fixture f;
    f.world.engine = [](const std::string& path) {
        return path == kStatus ? reply(200, R"({"app":"Quorvin"})") : reply(200, R"({"ok":false})");
    };
    f.manager->addClient(0);
    f.manager->runPass();
    EXPECT_EQ(f.state(), State::Starting);
    EXPECT_TRUE(f.snapshot().message.isEmpty());
    EXPECT_EQ(f.world.opens.size(), 1u);
}

TEST(EngineLifecycle, TenAttemptsASecondApartThenANewCycleFiveSecondsLater)
{
    Fixture f;
    f.world.engine = nothingListening;
    const int64_t start = f.world.steady;
    f.manager->addClient(0);
    f.passFor(9250);

    // The attempts a second apart; between the launch and the second attempt the launched
    // engine is also looked for at every pass.
    EXPECT_EQ(f.world.timesOf(kStatus, start), joined(series(0, 10000, 1000), { 250, 500, 750 }));
    ASSERT_EQ(f.world.opens.size(), 1u); // only the first failed attempt launches
    EXPECT_EQ(f.world.opens[0].first, kInBundle);
    EXPECT_EQ(f.world.opens[0].second, (std::vector<std::string> { "--plugin-managed", "--disable-bluetooth" }));
    EXPECT_EQ(f.snapshot().launchDetail, "Bundled helper opened through LaunchServices");
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.snapshot().message, kNotReady);

    // The next cycle begins 5 s after the tenth attempt, launching again.
    f.passFor(4750);
    EXPECT_EQ(f.world.requestsTo(kStatus).size(), 13u);
    f.passFor(250);
    EXPECT_EQ(f.world.requestsTo(kStatus).size(), 14u);
    EXPECT_EQ(f.world.requestsTo(kStatus).back().atMs, start + 9000 + 5000);
    EXPECT_EQ(f.world.opens.size(), 2u);
    EXPECT_EQ(f.state(), State::Starting);
    EXPECT_EQ(f.snapshot().message, kNotReady); // kept until a retry or a registration

    // An engine that comes up mid-cycle is registered at the next attempt.
    f.world.engine = ourEngine;
    f.passFor(1000);
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_TRUE(f.snapshot().message.isEmpty());
}

TEST(EngineLifecycle, PortMessageOutlastsTheCycle)
{
    Fixture f;
    f.world.engine = [](const std::string&) { return reply(200, R"({"app":"Something Else"})"); };
    f.manager->addClient(0);
    f.passFor(9250);
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.snapshot().message, kPortMessage);

    // The other app goes; nothing answers through the next cycle: the message stays.
    f.world.engine = nothingListening;
    f.passFor(5000 + 9250);
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.snapshot().message, kPortMessage);
}

TEST(EngineLifecycle, WishedDelayAndEarliestWishWins)
{
    Fixture f;
    f.world.engine = ourEngine;
    const int64_t start = f.world.steady;
    f.manager->addClient(1500);
    EXPECT_EQ(f.manager->getNotBeforeMs(), start + 1500);
    f.passFor(1500);
    EXPECT_TRUE(f.world.requests.empty());
    EXPECT_EQ(f.state(), State::NotRequested);
    f.manager->runPass();
    EXPECT_EQ(f.state(), State::Connected);

    // A second instance wanting it now brings the wish forward; a later wish never delays it.
    Fixture g;
    g.world.engine = ourEngine;
    const int64_t t0 = g.world.steady;
    g.manager->addClient(1500);
    g.world.steady += 100;
    g.manager->addClient(0);
    EXPECT_EQ(g.manager->getNotBeforeMs(), t0 + 100);
    g.manager->addClient(1500);
    EXPECT_EQ(g.manager->getNotBeforeMs(), t0 + 100);
    g.manager->runPass();
    EXPECT_EQ(g.state(), State::Connected);
    EXPECT_EQ(g.manager->clients.load(), 3);
}

TEST(EngineLifecycle, ClientCountNeverBelowZero)
{
    Fixture f;
    f.manager->removeClient();
    EXPECT_EQ(f.manager->clients.load(), 0);
    f.manager->addClient(0);
    f.manager->removeClient();
    f.manager->removeClient();
    EXPECT_EQ(f.manager->clients.load(), 0);
}

TEST(EngineLifecycle, HeartbeatsRetriesAndTheThirdFailure)
{
    Fixture f;
    f.connect();
    const int64_t connectedAt = f.world.steady;

    // Heartbeats every 2 s.
    f.passFor(6250);
    auto beats = f.world.requestsTo(kHeartbeat);
    ASSERT_EQ(beats.size(), 3u);
    for (size_t i = 0; i < beats.size(); ++i)
        EXPECT_EQ(beats[i].atMs, connectedAt + 2000 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.snapshot().lastContactMs, f.world.wall);

    // Two failures are retried 500 ms apart and leave it connected; the third loses the lease.
    f.world.engine = nothingListening;
    const int64_t firstFailure = connectedAt + 8000;
    while (f.world.steady < firstFailure)
        f.passAt(250);
    EXPECT_EQ(f.state(), State::Connected);
    f.passAt(500);
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_TRUE(f.snapshot().message.isEmpty());
    const size_t probesBefore = f.world.requestsTo(kStatus).size();
    f.passAt(500);
    beats = f.world.requestsTo(kHeartbeat);
    ASSERT_EQ(beats.size(), 6u);
    EXPECT_EQ(beats[3].atMs, firstFailure);
    EXPECT_EQ(beats[4].atMs, firstFailure + 500);
    EXPECT_EQ(beats[5].atMs, firstFailure + 1000);
    EXPECT_EQ(f.state(), State::Starting);
    EXPECT_EQ(f.snapshot().message, kLost);
    EXPECT_EQ(f.world.requestsTo(kStatus).size(), probesBefore);

    // The next pass probes at once, fails and launches: a new cycle.
    f.passAt(250);
    EXPECT_EQ(f.world.requestsTo(kStatus).size(), probesBefore + 1);
    EXPECT_EQ(f.world.opens.size(), 1u);
    EXPECT_EQ(f.snapshot().message, kLost);

    // The relaunched engine registers; the message goes.
    f.world.engine = ourEngine;
    f.passFor(1250);
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_TRUE(f.snapshot().message.isEmpty());
    EXPECT_EQ(f.world.requestsTo(kRegister).size(), 2u);
}

TEST(EngineLifecycle, HeartbeatSuccessResetsTheFailureCount)
{
    int failNext = 0; // before the fixture: the manager's last pass, in ~Fixture, still asks the engine
    Fixture f;
    f.connect();
    f.world.engine = [&](const std::string& path) {
        if (path == kHeartbeat && failNext > 0)
        {
            --failNext;
            return Reply {};
        }
        return ourEngine(path);
    };
    for (int round = 0; round < 3; ++round)
    {
        failNext = 2;
        f.passFor(4000);
        EXPECT_EQ(f.state(), State::Connected) << round;
    }
    EXPECT_EQ(f.world.requestsTo(kRegister).size(), 1u);
}

TEST(EngineLifecycle, WallClockStepsNeverStopHeartbeats)
{
    Fixture f;
    f.connect();
    const int64_t connectedAt = f.world.steady;
    // The system clock jumps a day back, then a year forward; the steady clock runs on.
    f.passFor(1000);
    f.world.wall -= 86'400'000;
    f.passFor(3000);
    const int64_t afterBack = f.world.wall;
    EXPECT_EQ(f.snapshot().lastContactMs, afterBack);
    f.world.wall += 365LL * 86'400'000;
    f.passFor(4250);
    const auto beats = f.world.requestsTo(kHeartbeat);
    ASSERT_EQ(beats.size(), 4u);
    for (size_t i = 0; i < beats.size(); ++i)
        EXPECT_EQ(beats[i].atMs, connectedAt + 2000 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_EQ(f.snapshot().lastContactMs, f.world.wall);
}

TEST(EngineLifecycle, LastClientGoneUnregistersOnce)
{
    Fixture f;
    f.connect();
    f.manager->addClient(1500);
    f.passFor(3000);
    EXPECT_EQ(f.world.requestsTo(kRegister).size(), 1u); // two instances share one lease

    f.manager->removeClient();
    f.passFor(1000);
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_TRUE(f.world.requestsTo(kUnregister).empty());

    f.manager->removeClient();
    f.passFor(5000);
    EXPECT_EQ(f.world.requestsTo(kUnregister).size(), 1u);
    EXPECT_EQ(f.state(), State::NotRequested);
    EXPECT_NE(std::find(f.world.log.begin(), f.world.log.end(), "Quorvin engine: Stopping Engine..."), f.world.log.end());
    const size_t total = f.world.requests.size();
    f.passFor(10000);
    EXPECT_EQ(f.world.requests.size(), total); // no clients: no traffic at all

    // Destroying the manager now sends nothing more.
    f.manager.reset();
    EXPECT_EQ(f.world.requestsTo(kUnregister).size(), 1u);
}

TEST(EngineLifecycle, DestructionUnregistersARegisteredLease)
{
    Fixture f;
    f.connect();
    f.manager.reset();
    const auto gone = f.world.requestsTo(kUnregister);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_NE(gone[0].body.find("\"clientId\""), std::string::npos);
    // The last request of all, bounded on its own.
    EXPECT_EQ(f.world.lastPostBoundsMs, (std::vector<int64_t> { Manager::lastRequestMs }));
    EXPECT_EQ(Manager::lastRequestMs, 500);
}

TEST(EngineLifecycle, AddClientWhileStoppingGoesBackToStarting)
{
    bool once = true; // before the fixture: the manager's last pass, in ~Fixture, still asks the engine
    Fixture f;
    f.connect();
    f.manager->removeClient();
    // The unregistration is in flight when an instance wants the engine again.
    f.world.engine = [&](const std::string& path) {
        if (path == kUnregister && std::exchange(once, false))
        {
            f.manager->addClient(0);
            EXPECT_EQ(f.state(), State::Starting);
        }
        return ourEngine(path);
    };
    f.manager->runPass();
    EXPECT_EQ(f.world.requestsTo(kUnregister).size(), 1u);
    f.passFor(250);
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_EQ(f.world.requestsTo(kRegister).size(), 2u);
}

TEST(EngineLifecycle, RetryClearsTheMessageAndStartsANewCycleAtOnce)
{
    Fixture f;
    f.world.engine = [](const std::string&) { return reply(200, "not json"); };
    f.manager->addClient(0);
    f.passFor(9250);
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.world.opens.size(), 1u);

    f.world.engine = nothingListening;
    f.world.steady += 100;
    f.manager->requestRetry();
    EXPECT_TRUE(f.manager->isRetryRequested());
    f.manager->runPass();
    EXPECT_FALSE(f.manager->isRetryRequested());
    EXPECT_EQ(f.world.requestsTo(kStatus).back().atMs, f.world.steady);
    EXPECT_EQ(f.world.opens.size(), 2u); // the first attempt of the new cycle launches
    EXPECT_EQ(f.state(), State::Starting);
    EXPECT_TRUE(f.snapshot().message.isEmpty());
    // Nine more attempts end the fresh cycle.
    f.passFor(9250);
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.snapshot().message, kNotReady);
}

TEST(EngineLifecycle, HelperLocationsAndLaunchOutcomes)
{
    const std::string inBundleExe = std::string(kInBundle) + "/Contents/MacOS/Quorvin Engine";
    const std::string legacy = Manager::legacyHelperPath;
    const std::string legacyExe = legacy + "/Contents/MacOS/Quorvin Engine";
    const char* const missing = "Copy the complete Quorvin plugin bundle, including its Contents/Helpers folder.";
    const char* const failed = "Quorvin could not launch its engine helper.";

    struct Case
    {
        const char* what;
        std::set<std::string> directories, files;
        bool kickstartSucceeds, openSucceeds;
        std::string helperPath;
        const char* detail;
        const char* message;
        size_t kickstarts, opens;
        bool started; // an engine was started: it is looked for between the attempts
    };
    const std::vector<Case> cases {
        { "bundled", { kInBundle, legacy }, { inBundleExe, legacyExe }, true, true, kInBundle,
          "Bundled helper opened through LaunchServices", "", 0, 1, true },
        { "bundled, open fails", { kInBundle }, { inBundleExe }, false, false, kInBundle, "Helper launch failed", failed, 0,
          1, false },
        { "bundle without its executable", { kInBundle }, {}, false, true, kInBundle, "Helper bundle is missing", missing,
          0, 0, false },
        { "executable is a folder", { kInBundle, inBundleExe }, {}, false, true, kInBundle, "Helper bundle is missing",
          missing, 0, 0, false },
        { "neither location", {}, {}, true, true, kInBundle, "Helper bundle is missing", missing, 0, 0, false },
        { "legacy, agent started", { legacy }, { legacyExe }, true, true, legacy, "Legacy on-demand LaunchAgent started",
          "", 1, 0, true },
        { "legacy, agent failed", { legacy }, { legacyExe }, false, true, legacy,
          "Legacy helper opened through LaunchServices", "", 1, 1, true },
        { "legacy, nothing works", { legacy }, { legacyExe }, false, false, legacy, "Helper launch failed", failed, 1, 1,
          false },
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.world.directories = c.directories;
        f.world.files = c.files;
        f.world.kickstartSucceeds = c.kickstartSucceeds;
        f.world.openSucceeds = c.openSucceeds;
        f.world.engine = nothingListening;
        const int64_t start = f.world.steady;
        f.manager->addClient(0);
        f.manager->runPass();
        const auto s = f.snapshot();
        EXPECT_EQ(s.helperPath.toStdString(), c.helperPath) << c.what;
        EXPECT_EQ(s.launchDetail, c.detail) << c.what;
        EXPECT_EQ(s.message, c.message) << c.what;
        EXPECT_EQ(f.world.kickstarts.size(), c.kickstarts) << c.what;
        for (const auto& label : f.world.kickstarts)
            EXPECT_EQ(label, "com.quorvin.engine") << c.what;
        ASSERT_EQ(f.world.opens.size(), c.opens) << c.what;
        for (const auto& open : f.world.opens)
            EXPECT_EQ(open.first, c.helperPath) << c.what;
        // Attempts go on every second whatever the launch did; only a started engine is
        // looked for in between.
        f.passFor(2250);
        const std::vector<int64_t> quick = c.started ? std::vector<int64_t> { 250, 500, 750 } : std::vector<int64_t> {};
        EXPECT_EQ(f.world.timesOf(kStatus, start), joined({ 0, 1000, 2000 }, quick)) << c.what;
        EXPECT_EQ(f.state(), State::Starting) << c.what;
    }
}

TEST(EngineLifecycle, StatesAndMessagesAreLogged)
{
    Fixture f;
    f.world.engine = [](const std::string&) { return reply(200, R"({"app":"quorvin"})"); };
    f.manager->addClient(0);
    f.manager->runPass();
    const std::vector<std::string> expected {
        std::string("Quorvin engine helper: ") + kInBundle,
        "Quorvin engine: Starting Engine...",
        std::string("Quorvin engine: Starting Engine... - ") + kPortMessage,
        "Quorvin engine launch: Bundled helper opened through LaunchServices (pid 4242)",
    };
    EXPECT_EQ(f.world.log, expected);
}

TEST(EngineLifecycle, DestructionCutsOffAnEngineThatNeverAnswers)
{
    // The real worker thread, on a frozen fake clock: it registers, then the engine hangs.
    World world;
    world.engine = ourEngine;
    auto manager = std::make_unique<Manager>(std::make_unique<FakeServices>(world), true);
    manager->addClient(0);
    for (int i = 0; i < 400 && manager->getSnapshot().state != static_cast<int32_t>(State::Connected); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(manager->getSnapshot().state, static_cast<int32_t>(State::Connected));
    world.engine = [&world](const std::string&) { return world.hangUntilInterrupted(); };

    // Without the interruption this would never return.
    manager.reset();
    EXPECT_TRUE(world.interrupted);
    ASSERT_FALSE(world.requestsTo(kUnregister).empty());
}

TEST(EngineLifecycle, StopDoesNotWaitForAWorkerThatDoesNotComeBack)
{
    // An engine call that nothing ends, not even the interrupt (as a worker stuck in a
    // library whose state the exit destroyed): stop() gives it up after its wait. The
    // probe that finally fails starts no engine: the manager is stopping.
    World world;
    world.engine = [&world](const std::string&) { return world.hangUntilLetGo(); };
    auto manager = std::make_unique<Manager>(std::make_unique<FakeServices>(world), true);
    manager->addClient(0);
    ASSERT_TRUE(qvtest::waitFor([&] {
        const std::lock_guard<std::mutex> guard(world.hangLock);
        return world.requestsTo(kStatus).size() == 1;
    }, 10000));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(manager->stop());
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, std::chrono::milliseconds(Manager::stopWaitMs));
    EXPECT_LT(waited, std::chrono::milliseconds(Manager::stopWaitMs + 2000));
    EXPECT_TRUE(world.interrupted);

    // Let go, it ends; the owner of a manager of its own then waits for it.
    world.letGoOfHeldRequests();
    manager.reset();
    EXPECT_TRUE(world.opens.empty());
    EXPECT_TRUE(world.requestsTo(kUnregister).empty());
}

TEST(EngineLifecycle, ConnectsAsSoonAsTheLaunchedEngineAnswers)
{
    // The wish of a first prepareToPlay, no engine running, passes when the worker makes
    // them. The launched engine gives its first 200 some time after the launch; the lease
    // follows within a quick probe, not at the next attempt.
    for (const int64_t startUp : { 10, 50, 120, 370, 640, 990 })
    {
        Fixture f;
        const int64_t t0 = f.world.steady;
        const int64_t upAt = t0 + 1500 + startUp; // the launch is at the first attempt, at the wish
        // upAt by value: the manager's last pass, in ~Fixture, comes after it has gone.
        f.world.engine = [&f, upAt](const std::string& path) {
            return ! f.world.opens.empty() && f.world.steady >= upAt ? ourEngine(path) : Reply {};
        };
        f.manager->addClient(1500);
        int64_t connectedAt = -1;
        while (f.world.steady < t0 + 3000 && connectedAt < 0)
        {
            f.runLikeWorker(1);
            if (f.state() == State::Connected)
                connectedAt = f.world.steady;
        }
        ASSERT_EQ(f.world.opens.size(), 1u) << startUp;
        EXPECT_EQ(f.world.requestsTo(kStatus).front().atMs, t0 + 1500) << startUp; // the pass at the wish itself
        ASSERT_GE(connectedAt, 0) << startUp;
        EXPECT_GE(connectedAt, upAt) << startUp;
        EXPECT_LE(connectedAt - upAt, 150) << startUp;
        EXPECT_EQ(f.world.requestsTo(kRegister).size(), 1u) << startUp;
        EXPECT_TRUE(f.snapshot().message.isEmpty()) << startUp;
    }
}

TEST(EngineLifecycle, UnchangedCycleWhenNothingAnswers)
{
    Fixture f;
    f.world.engine = nothingListening;
    const int64_t t0 = f.world.steady;
    f.manager->addClient(1500);
    f.runLikeWorker(1500 + 9000 + 100);

    // Ten attempts a second apart from the wish; only the first launches; quick probes
    // only in the first second after the launch; then "Engine Unavailable".
    EXPECT_EQ(f.world.timesOf(kStatus, t0 + 1500), joined(series(0, 10000, 1000), series(50, 1000, 50)));
    EXPECT_EQ(f.world.opens.size(), 1u);
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.snapshot().message, kNotReady);
    const std::vector<std::string> expected {
        std::string("Quorvin engine helper: ") + kInBundle,
        "Quorvin engine: Starting Engine...",
        "Quorvin engine launch: Bundled helper opened through LaunchServices (pid 4242)",
        std::string("Quorvin engine: Engine Unavailable - ") + kNotReady,
    };
    EXPECT_EQ(f.world.log, expected);

    // The next cycle 5 s after the tenth attempt launches again and looks again.
    const int64_t nextCycle = t0 + 1500 + 9000 + 5000;
    f.runLikeWorker(nextCycle + 1000 - f.world.steady);
    EXPECT_EQ(f.world.opens.size(), 2u);
    const auto times = f.world.timesOf(kStatus, nextCycle);
    ASSERT_GE(times.size(), 21u);
    EXPECT_EQ(std::vector<int64_t>(times.end() - 21, times.end()), joined(series(0, 1001, 1000), series(50, 1000, 50)));
    EXPECT_EQ(f.state(), State::Starting);
}

TEST(EngineLifecycle, RetryWhileTheLaunchIsStartingProbesWithoutLaunchingAgain)
{
    struct Case
    {
        const char* what;
        bool openSucceeds;
        int64_t retryAfterMs; // after the launch
        size_t opens;         // after the retry's attempt
    };
    const std::vector<Case> cases {
        { "at once", true, 10, 1 },
        { "during the quick probes", true, 600, 1 },
        { "later in the cycle", true, 5300, 1 },
        { "the launch failed", false, 600, 2 },
    };
    for (const auto& c : cases)
    {
        Fixture f;
        f.world.engine = nothingListening;
        f.world.openSucceeds = c.openSucceeds;
        f.manager->addClient(1500);
        f.runLikeWorker(1500);
        ASSERT_EQ(f.world.opens.size(), 1u) << c.what;
        const int64_t launchedAt = f.world.requestsTo(kStatus).front().atMs;
        f.runLikeWorker(launchedAt + c.retryAfterMs - f.world.steady);

        // An editor opens: a fresh cycle probes at once.
        const size_t probes = f.world.requestsTo(kStatus).size();
        f.manager->requestRetry();
        f.manager->runPass();
        EXPECT_EQ(f.world.requestsTo(kStatus).size(), probes + 1) << c.what;
        EXPECT_EQ(f.world.opens.size(), c.opens) << c.what;
        EXPECT_EQ(f.state(), State::Starting) << c.what;

        // The engine that was launched comes up: it is found and leased.
        f.world.engine = ourEngine;
        f.runLikeWorker(1000);
        EXPECT_EQ(f.state(), State::Connected) << c.what;
        EXPECT_EQ(f.world.opens.size(), c.opens) << c.what;
    }
}

TEST(EngineLifecycle, AfterALostEngineOrAnUnansweredCycleTheEngineIsLaunchedAgain)
{
    // A cycle that ended unanswered, and a registered engine that went away, leave no
    // launch "starting": a retry, or the attempt after the loss, launches.
    Fixture f;
    f.world.engine = nothingListening;
    f.manager->addClient(0);
    f.manager->runPass(); // the wish wakes the worker
    f.runLikeWorker(9100);
    EXPECT_EQ(f.state(), State::Unavailable);
    f.manager->requestRetry();
    f.manager->runPass();
    EXPECT_EQ(f.world.opens.size(), 2u);

    f.world.engine = ourEngine;
    f.runLikeWorker(1000);
    ASSERT_EQ(f.state(), State::Connected);
    f.world.engine = nothingListening;
    f.runLikeWorker(2000 + 1000 + 300);
    EXPECT_EQ(f.snapshot().message, kLost);
    EXPECT_EQ(f.world.opens.size(), 3u);
}

TEST(EngineLifecycle, TheWorkerWaitsForTheWishAndThePassInterval)
{
    Fixture f;
    f.world.engine = ourEngine;
    EXPECT_EQ(f.manager->nextPassDelayMs(), 250); // nobody wants the engine
    f.manager->addClient(1500);
    EXPECT_EQ(f.manager->nextPassDelayMs(), 250);
    f.world.steady += 1400;
    EXPECT_EQ(f.manager->nextPassDelayMs(), 100); // ends at the wish
    f.world.steady += 100;
    f.manager->runPass();
    EXPECT_EQ(f.state(), State::Connected);
    EXPECT_EQ(f.manager->nextPassDelayMs(), 250);
}

TEST(EngineLifecycle, TimingsComeFromTheServices)
{
    Fixture f;
    f.world.timings = { 300, 100, 200, 25 };
    f.manager = std::make_unique<Manager>(std::make_unique<FakeServices>(f.world), false);
    EXPECT_EQ(f.manager->nextPassDelayMs(), 25);

    // Attempts 200 ms apart, ten of them; quick probes until the second.
    f.world.engine = nothingListening;
    const int64_t t0 = f.world.steady;
    f.manager->addClient(0);
    f.manager->runPass();
    f.runLikeWorker(2000);
    EXPECT_EQ(f.world.timesOf(kStatus, t0), joined(series(0, 2000, 200), { 50, 100, 150 }));
    EXPECT_EQ(f.state(), State::Unavailable);

    // Heartbeats 300 ms apart; failures retried after 100 ms; the third loses the lease.
    f.manager->requestRetry();
    f.world.engine = ourEngine;
    f.manager->runPass();
    ASSERT_EQ(f.state(), State::Connected);
    const int64_t connectedAt = f.world.steady;
    f.runLikeWorker(900 + 20);
    EXPECT_EQ(f.world.timesOf(kHeartbeat, connectedAt), (std::vector<int64_t> { 300, 600, 900 }));
    f.world.engine = nothingListening;
    f.runLikeWorker(300 + 200 + 20);
    EXPECT_EQ(f.world.timesOf(kHeartbeat, connectedAt), (std::vector<int64_t> { 300, 600, 900, 1200, 1300, 1400 }));
    EXPECT_EQ(f.snapshot().message, kLost);
}

namespace
{
using qvtest::StandInHttpServer;

/** Whether a connection of this network namespace to 127.0.0.1:8080 waits for its
    handshake (SYN_SENT), as the kernel lists it. */
bool connectPendingToEnginePort()
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (remote == "0100007F:1F90" && state == "02")
            return true;
    }
    return false;
}

/** A status probe of the running plug-in's services, on a thread of its own. */
struct Probe
{
    explicit Probe(std::unique_ptr<Manager::Services> s = Manager::systemServices()) : services(std::move(s)) {}

    std::unique_ptr<Manager::Services> services;
    std::atomic<bool> done { false };
    Reply result;
    std::thread thread { [this] {
        result = services->get(kStatus);
        done = true;
    } };

    ~Probe()
    {
        if (thread.joinable())
            thread.join();
    }

    /** Waits for the probe to end, at most 30 s (a hang guard, not a bound). */
    bool finish()
    {
        for (int i = 0; i < 3000 && ! done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (! done)
            return false;
        thread.join();
        return true;
    }
};
} // namespace

TEST(EngineLifecycleServices, InterruptEndsAnExchangeThatCannotFinish)
{
    // Against a pending connect and a silent peer, an uninterrupted probe ends at its
    // 0.6 s time-out without a reply. With a time-out beyond the probe's hang guard only
    // the interrupt can end it: asked while the exchange waits, it does. The stand-ins sit
    // on 127.0.0.1:8080, the test's own port: it runs in a private network.
    for (const bool connectPending : { true, false })
    {
        const char* what = connectPending ? "connect pending" : "silent";
        const auto port = connectPending ? std::make_unique<StandInHttpServer>(8080, StandInHttpServer::NeverAccepts {})
                                         : std::make_unique<StandInHttpServer>(8080, StandInHttpServer::hang());
        ASSERT_TRUE(port->listening()) << what;
        Probe baseline;
        ASSERT_TRUE(baseline.finish()) << what;
        EXPECT_FALSE(baseline.result.replied) << what;

        const auto requestsBefore = port->requests().size();
        Probe cut(Manager::systemServices(std::chrono::minutes(1)));
        // The exchange waits: for its handshake, or with its request read, for the reply.
        ASSERT_TRUE(qvtest::waitFor(
            [&] { return connectPending ? connectPendingToEnginePort() : port->requests().size() > requestsBefore; },
            30000))
            << what;
        EXPECT_FALSE(cut.done) << what;
        cut.services->interrupt();
        ASSERT_TRUE(cut.finish()) << what;
        EXPECT_FALSE(cut.result.replied) << what;
        // Once interrupted, nothing more is sent.
        const auto seen = port->requests().size();
        EXPECT_FALSE(cut.services->get(kStatus).replied) << what;
        EXPECT_EQ(port->requests().size(), seen) << what;
    }

    // A reply that trickles never lets a read time out. With a time-out beyond the probe's
    // hang guard only the interrupt ends it, while the peer still holds the connection
    // open. The stand-in counts the bytes it trickled to an open connection, one every
    // 50 ms: twenty of them span more than the running plug-in's whole bound for an
    // exchange (1.2 s), and a probe that gave up would have closed the connection before
    // the last of them.
    std::atomic<int> trickled { 0 };
    StandInHttpServer port(8080, [&trickled](int fd, const std::string&, StandInHttpServer& server) {
        if (! StandInHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"))
            return;
        while (! server.stopping())
        {
            if (StandInHttpServer::peerHasClosed(fd) || ! StandInHttpServer::sendAll(fd, " "))
                return server.notePeerClosed(fd);
            ++trickled;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ASSERT_TRUE(port.listening());
    Probe probe(Manager::systemServices(std::chrono::minutes(1)));
    ASSERT_TRUE(qvtest::waitFor([&] { return trickled.load() >= 30 || probe.done; }, 60000));
    EXPECT_FALSE(probe.done);
    EXPECT_TRUE(port.closedByPeer().empty());
    ASSERT_EQ(port.requests().size(), 1u);
    probe.services->interrupt();
    ASSERT_TRUE(probe.finish());
    EXPECT_FALSE(probe.result.replied);
    for (int i = 0; i < 1000 && port.closedByPeer().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(port.closedByPeer().size(), 1u);
}

TEST(EngineLifecycleServices, ATricklingReplyEndsWithinTheExchangesBound)
{
    // The running plug-in's exchange: each step within 0.6 s, the whole within 1.2 s, so a
    // trickle holds a pass no longer than that and the connection is closed.
    StandInHttpServer port(8080, StandInHttpServer::trickle(50));
    ASSERT_TRUE(port.listening());
    const auto start = std::chrono::steady_clock::now();
    Probe probe;
    ASSERT_TRUE(probe.finish());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(probe.result.replied);
    EXPECT_GE(took, std::chrono::milliseconds(1100));
    EXPECT_LT(took, std::chrono::milliseconds(4000)); // generous: a loaded machine
    EXPECT_TRUE(qvtest::waitFor([&] { return port.closedByPeer().size() == 1; }, 10000));
}

TEST(EngineLifecycleServices, TheLastRequestIsBoundedAndNotCutByTheInterrupt)
{
    // The last unregister goes out after the interrupt that ended whatever the worker was
    // doing; an engine that never answers it holds it for its bound and no longer.
    const std::string body = R"({"clientId":"0123"})";
    {
        StandInHttpServer port(8080, StandInHttpServer::answer(R"({"ok":true})"));
        ASSERT_TRUE(port.listening());
        auto services = Manager::systemServices();
        services->interrupt();
        EXPECT_FALSE(services->get(kStatus).replied);
        const auto reply = services->lastPost(kUnregister, body, std::chrono::milliseconds(500));
        EXPECT_TRUE(reply.replied);
        EXPECT_EQ(reply.status, 200);
        ASSERT_EQ(port.requests().size(), 1u);
        EXPECT_NE(port.requests()[0].find("POST /api/v1/engine-clients/unregister HTTP/1.1\r\n"), std::string::npos);
        EXPECT_NE(port.requests()[0].find(body), std::string::npos);
    }
    for (const bool connectPending : { false, true })
    {
        const auto port = connectPending ? std::make_unique<StandInHttpServer>(8080, StandInHttpServer::NeverAccepts {})
                                         : std::make_unique<StandInHttpServer>(8080, StandInHttpServer::hang());
        ASSERT_TRUE(port->listening());
        auto services = Manager::systemServices(std::chrono::minutes(1));
        services->interrupt();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(services->lastPost(kUnregister, body, std::chrono::milliseconds(500)).replied);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(490)) << connectPending;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << connectPending; // generous: a loaded machine
    }
}

TEST(EngineLifecycle, APortHeldByAnotherAppIsNotProbedBetweenAttempts)
{
    Fixture f;
    f.world.engine = [](const std::string&) { return reply(200, R"({"app":"Something Else"})"); };
    const int64_t t0 = f.world.steady;
    f.manager->addClient(0);
    f.manager->runPass();
    f.runLikeWorker(9100);
    EXPECT_EQ(f.world.timesOf(kStatus, t0), series(0, 10000, 1000));
    EXPECT_EQ(f.world.opens.size(), 1u);
    EXPECT_EQ(f.state(), State::Unavailable);
    EXPECT_EQ(f.snapshot().message, kPortMessage);
}
