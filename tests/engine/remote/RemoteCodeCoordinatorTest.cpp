// The signalling-service coordinator against a stand-in host and an in-process service:
// the room flow with its bodies, the published status, every failure sentence, the
// command queue and the teardown order.

#include "FakeRoomService.h"
#include "support/Json.h"
#include "remote/RemoteCodeCoordinator.h"
#include "remote/RemoteSettings.h"
#include "StandInHost.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <stdexcept>

using nlohmann::json;

namespace
{
const std::string kSinger = "0123456789abcdef0123456789abcdef";
const std::string kOtherSinger = "fedcba9876543210fedcba9876543210";
// The fixture polls this often instead of every 2 s; NoInvitationWithinTwentySeconds keeps
// the built-in timings.
constexpr auto kPoll = std::chrono::milliseconds(200);

int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

/** A steady clock that moves only when told to, counting its reads so that a test can wait
    until the worker has run a whole pass at the new time. */
class SteppedClock
{
public:
    RemoteCodeCoordinator::Clock::time_point now()
    {
        reads.fetch_add(1);
        return start + std::chrono::milliseconds(offsetMs.load());
    }

    void advance(std::chrono::milliseconds by) { offsetMs.fetch_add(by.count()); }

    /** Two more reads: the first one at the new time, the second one in the pass after it. */
    bool passed()
    {
        const uint64_t seen = reads.load();
        return eventually([&] { return reads.load() >= seen + 2; });
    }

private:
    const RemoteCodeCoordinator::Clock::time_point start = RemoteCodeCoordinator::Clock::now();
    std::atomic<int64_t> offsetMs { 0 };
    std::atomic<uint64_t> reads { 0 };
};

class CoordinatorTest : public ::testing::Test
{
public: // the failure table's cases arrange the fixture from outside
    LiveMicReceiver receiver { juce::File("/nonexistent/ring") };
    StandInHost host { receiver };
    FakeRoomService service;
    std::unique_ptr<RemoteCodeCoordinator> coordinator;

    void SetUp() override { start(); }

    void start(RemoteCodeCoordinator::Timings timings = { .pollInterval = kPoll, .now = {} })
    {
        coordinator = std::make_unique<RemoteCodeCoordinator>(host, "desk-1", "Studio Mac", service.function(), true,
                                                              std::move(timings));
    }

    json status() { return coordinator->status(); }
    std::string state() { return status().value("state", std::string()); }

    ::testing::AssertionResult reaches(const std::string& wanted)
    {
        if (eventually([&] { return state() == wanted; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "state stayed " << qvjson::compact(status()) << ", wanted " << wanted;
    }

    /** create, room registered, first poll answered ("approval" when a request was waiting). */
    void waitingRoom()
    {
        coordinator->create();
        ASSERT_TRUE(eventually([&] { return state() == "waiting" || state() == "approval"; }))
            << qvjson::compact(status());
    }

    /** a singer's request, approved by the desktop user; the answer follows in the poll. */
    void approvedSinger(const std::function<void()>& beforeDecision = {})
    {
        service.addRequest(kSinger, "Ana");
        waitingRoom();
        ASSERT_TRUE(reaches("approval"));
        service.setAnswer({ { "app", "QuorvinRemote" }, { "v", 1 }, { "type", "answer" }, { "name", "Ana" },
                            { "sessionId", std::string(31, '0') + "1" }, { "sdp", "v=0 answer" } });
        if (beforeDecision)
            beforeDecision();
        coordinator->decision(kSinger, true);
    }

    std::string failureOf(const std::function<void()>& arrange)
    {
        arrange();
        if (!eventually([&] { return state() == "unavailable"; }))
            return "(no failure: " + qvjson::compact(status()) + ")";
        return status().value("error", std::string());
    }
};
} // namespace

TEST_F(CoordinatorTest, PublishesIdleUntilCreate)
{
    EXPECT_EQ("idle", state());
    // After the first passes the idle document carries the coordinator's own members.
    EXPECT_TRUE(eventually([&] { return status().contains("code"); }));
    EXPECT_EQ(json({ { "ok", true },
                     { "state", "idle" },
                     { "code", "" },
                     { "error", "" },
                     { "requests", json::array() },
                     { "expiresAtMs", 0 } }),
              status());
    EXPECT_TRUE(service.records().empty());
}

TEST_F(CoordinatorTest, CodeToConnectedSinger)
{
    service.addRequest(kSinger, "Ana");
    const int64_t expiresAtMs = wallClockMs() + 600000;
    service.roomReply["expiresAtMs"] = expiresAtMs;
    const json created = coordinator->create();
    EXPECT_EQ(json({ { "ok", true }, { "state", "starting" } }), created);
    ASSERT_TRUE(reaches("approval"));

    // The room: the host's invitation unchanged and a fresh 64-digit producer key.
    const auto rooms = service.recordsTo("rooms");
    ASSERT_EQ(1u, rooms.size());
    EXPECT_EQ(host.invitation(), rooms[0].body.at("invitation"));
    const std::string key = rooms[0].body.at("producerKey").get<std::string>();
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
    EXPECT_EQ(2u, rooms[0].body.size());
    // create ends whatever session there was before it starts the new one.
    EXPECT_EQ((std::vector<std::string> { "close", "create desk-1 Studio Mac stun" }), host.calls());

    // Published: the host's status without its invitation, the code, requests and expiry.
    const json published = status();
    EXPECT_EQ("042517", published.at("code"));
    EXPECT_FALSE(published.contains("invitation"));
    EXPECT_EQ(std::string(31, '0') + "1", published.at("sessionId"));
    EXPECT_EQ(1u, published.at("requests").size());
    EXPECT_EQ(kSinger, published.at("requests")[0].at("requestId"));
    EXPECT_EQ(expiresAtMs, published.at("expiresAtMs"));
    EXPECT_EQ("", published.at("error"));

    const auto polls = service.recordsTo("rooms/poll");
    ASSERT_FALSE(polls.empty());
    EXPECT_EQ(json({ { "producerKey", key }, { "roomId", "room-1" } }), polls[0].body);

    // The desktop user approves; the answer comes with the next poll and goes to the host once.
    service.setAnswer({ { "app", "QuorvinRemote" }, { "type", "answer" }, { "name", "Ana" }, { "sdp", "v=0 answer" } });
    const json decided = coordinator->decision(kSinger, true);
    // The reply is the published status once the decision is queued: still the approval
    // above, unless the worker has already taken the decision.
    const std::string decidedState = decided.value("state", std::string());
    if (decidedState == "approval")
        EXPECT_EQ(published, decided);
    else
        EXPECT_TRUE(decidedState == "connecting" || decidedState == "connected") << decided.dump();
    ASSERT_TRUE(reaches("connected"));

    const auto decisions = service.recordsTo("rooms/decision");
    ASSERT_EQ(1u, decisions.size());
    EXPECT_EQ(json({ { "approved", true }, { "producerKey", key }, { "requestId", kSinger }, { "roomId", "room-1" } }),
              decisions[0].body);
    EXPECT_EQ(R"({"approved":true,"producerKey":")" + key + R"(","requestId":")" + kSinger + R"(","roomId":"room-1"})",
              qvjson::compact(decisions[0].body));

    // The coordinator approved the singer in the host after the answer had been applied.
    EXPECT_EQ((std::vector<std::string> { "close", "create desk-1 Studio Mac stun", "answer", "approve true" }),
              host.calls());
    EXPECT_TRUE(eventually([&] { return service.count("rooms/connected") == 1; }));
    EXPECT_EQ(json({ { "producerKey", key }, { "roomId", "room-1" } }), service.recordsTo("rooms/connected")[0].body);

    const json connected = status();
    EXPECT_EQ("", connected.at("code"));
    EXPECT_EQ(json::array(), connected.at("requests"));
    EXPECT_EQ("0123-4567-89ab", connected.at("securityCode"));
    EXPECT_EQ("Ana", connected.at("phoneName"));
    EXPECT_EQ(true, connected.at("approved"));

    // Once the connection is reported nothing more is polled or reported.
    const size_t polled = service.count("rooms/poll");
    std::this_thread::sleep_for(3 * kPoll);
    EXPECT_EQ(polled, service.count("rooms/poll"));
    EXPECT_EQ(1u, service.count("rooms/connected"));
    EXPECT_EQ(1u, host.answers().size());

    // A late decision after the report is dropped: it would carry no producer key.
    coordinator->decision(kSinger, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1u, service.count("rooms/decision"));
    EXPECT_EQ("connected", state());

    // Ending a reported session closes the host and tells the service nothing.
    // end() re-reads the published status after waking the worker, so a fast worker may
    // already have published "idle".
    const json ended = coordinator->end();
    EXPECT_TRUE(ended == json({ { "ok", true }, { "state", "stopping" } }) || ended.value("state", "") == "idle")
        << ended.dump();
    ASSERT_TRUE(reaches("idle"));
    EXPECT_EQ(0u, service.count("rooms/end"));
    EXPECT_EQ("close", host.calls().back());
}

TEST_F(CoordinatorTest, RejectedSingerLeavesTheRoomWaiting)
{
    service.addRequest(kSinger);
    waitingRoom();
    ASSERT_TRUE(reaches("approval"));
    const size_t polls = service.count("rooms/poll");
    coordinator->decision(kSinger, false);
    ASSERT_TRUE(eventually([&] { return service.count("rooms/decision") == 1; }));
    EXPECT_EQ(false, service.recordsTo("rooms/decision")[0].body.at("approved"));
    // The next poll follows the decision in the same pass and shows the request gone.
    ASSERT_TRUE(reaches("waiting"));
    EXPECT_GT(service.count("rooms/poll"), polls);
    EXPECT_EQ((std::vector<std::string> { "close", "create desk-1 Studio Mac stun" }), host.calls()); // no answer
}

TEST_F(CoordinatorTest, AnswerAppliedOnceAndApprovalChecked)
{
    host.helloOnAnswer = false; // the singer's hello has not arrived yet
    approvedSinger();
    ASSERT_TRUE(reaches("connecting"));
    ASSERT_TRUE(eventually([&] { return host.answers().size() == 1; }));
    const size_t polls = service.count("rooms/poll");
    ASSERT_TRUE(eventually([&] { return service.count("rooms/poll") >= polls + 1; }));
    EXPECT_EQ(1u, host.answers().size()); // later polls carry the answer again; it is not re-applied
    EXPECT_EQ("connecting", host.currentState());

    host.setState("approval"); // hello
    ASSERT_TRUE(reaches("connected"));
    EXPECT_EQ("approve true", host.calls().back());
}

TEST_F(CoordinatorTest, ConnectedReportRetriedUntilAccepted)
{
    service.script("rooms/connected", [](const json&) -> json { throw std::runtime_error("offline"); });
    approvedSinger();
    ASSERT_TRUE(reaches("connected"));
    ASSERT_TRUE(eventually([&] { return service.count("rooms/connected") == 2; }));
    EXPECT_EQ("connected", state());
    EXPECT_EQ("", status().at("error"));
    const size_t polls = service.count("rooms/poll");
    std::this_thread::sleep_for(3 * kPoll);
    EXPECT_EQ(2u, service.count("rooms/connected"));
    EXPECT_EQ(polls, service.count("rooms/poll"));
}

TEST_F(CoordinatorTest, ConnectionLostAfterReport)
{
    approvedSinger();
    ASSERT_TRUE(reaches("connected"));
    ASSERT_TRUE(eventually([&] { return service.count("rooms/connected") == 1; }));
    host.setState("unavailable");
    ASSERT_TRUE(reaches("unavailable"));
    EXPECT_EQ("Remote session ended. Generate a new code to reconnect.", status().at("error"));
    EXPECT_EQ(0u, service.count("rooms/end")); // the service already knows the room is used
    EXPECT_EQ("close", host.calls().back());
}

TEST_F(CoordinatorTest, FailureSentences)
{
    struct Case
    {
        const char* name;
        std::function<void(CoordinatorTest&)> arrange;
        std::string error;
        bool roomEnded; // "rooms/end" told the service
    };
    const auto throwing = [](const char* text) {
        return [text](const json&) -> json { throw std::runtime_error(text); };
    };
    const std::vector<Case> cases = {
        { "five-digit code", [](CoordinatorTest& t) { t.service.roomReply["code"] = "12345"; t.coordinator->create(); },
          "Invalid code from signaling service.", true },
        { "letter in code", [](CoordinatorTest& t) { t.service.roomReply["code"] = "12a456"; t.coordinator->create(); },
          "Invalid code from signaling service.", true },
        { "numeric code", [](CoordinatorTest& t) { t.service.roomReply["code"] = 123456; t.coordinator->create(); },
          "Invalid code from signaling service.", true },
        { "no expiry", [](CoordinatorTest& t) { t.service.roomLifetimeMs = 0; t.coordinator->create(); },
          "Connection code expired. Generate a new code.", true },
        { "expired", [](CoordinatorTest& t) { t.service.roomReply["expiresAtMs"] = 1000; t.coordinator->create(); },
          "Connection code expired. Generate a new code.", true },
        { "room not ok", [](CoordinatorTest& t) { t.service.roomReply["ok"] = false; t.coordinator->create(); },
          "Signaling request failed. Generate a new code and retry.", false },
        { "room without ok", [](CoordinatorTest& t) { t.service.roomReply.erase("ok"); t.coordinator->create(); },
          "Signaling request failed. Generate a new code and retry.", false },
        { "room not an object",
          [](CoordinatorTest& t) {
              t.service.script("rooms", [](const json&) { return json::array({ 1 }); });
              t.coordinator->create();
          },
          "Signaling request failed. Generate a new code and retry.", false },
        { "room 410",
          [throwing](CoordinatorTest& t) {
              t.service.script("rooms", throwing("The singer request expired or was canceled. Generate a new code."));
              t.coordinator->create();
          },
          "The singer request expired or was canceled. Generate a new code.", false },
        { "poll 429",
          [throwing](CoordinatorTest& t) {
              t.service.script("rooms/poll", throwing("Too many connection attempts. Wait a minute and retry."));
              t.coordinator->create();
          },
          "Too many connection attempts. Wait a minute and retry.", true },
        { "six requests",
          [](CoordinatorTest& t) {
              for (int i = 0; i < 6; ++i)
                  t.service.addRequest(std::string(31, 'a') + char('0' + i));
              t.coordinator->create();
          },
          "Invalid signaling response.", true },
        { "poll not ok",
          [](CoordinatorTest& t) {
              t.service.script("rooms/poll", [](const json&) { return json({ { "ok", false } }); });
              t.coordinator->create();
          },
          "Signaling request failed. Generate a new code and retry.", true },
        { "approval changed",
          [](CoordinatorTest& t) {
              t.approvedSinger([&t] {
                  t.service.script("rooms/poll", [](const json&) {
                      return json({ { "ok", true }, { "selectedRequestId", kOtherSinger } });
                  });
              });
          },
          "Singer approval changed. Generate a new code.", true },
        { "approval missing",
          [](CoordinatorTest& t) {
              t.approvedSinger([&t] {
                  t.service.script("rooms/poll", [](const json&) { return json({ { "ok", true } }); });
              });
          },
          "Singer approval changed. Generate a new code.", true },
        { "decision refused",
          [throwing](CoordinatorTest& t) {
              t.service.addRequest(kSinger);
              t.waitingRoom();
              t.service.script("rooms/decision",
                               throwing("The singer request expired or was canceled. Generate a new code."));
              t.coordinator->decision(kSinger, true);
          },
          "The singer request expired or was canceled. Generate a new code.", true },
        { "host refuses create", [](CoordinatorTest& t) { t.host.createError = "No peer"; t.coordinator->create(); },
          "No peer", false },
        { "host went away",
          [](CoordinatorTest& t) {
              t.waitingRoom();
              t.host.setState("idle");
          },
          "Remote session ended. Generate a new code to reconnect.", true },
        { "host answer refused",
          [](CoordinatorTest& t) {
              t.host.answerError = "Invitation expired, already used or belongs to another session.";
              t.approvedSinger();
          },
          "Invitation expired, already used or belongs to another session.", true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        coordinator.reset();
        host.reset();
        service.reset();
        start();

        EXPECT_EQ(c.error, failureOf([&] { c.arrange(*this); }));
        const json published = status();
        EXPECT_EQ("", published.at("code"));
        EXPECT_EQ(json::array(), published.at("requests"));
        EXPECT_EQ(0, published.at("expiresAtMs"));
        EXPECT_EQ("idle", host.currentState()); // the host's session was closed
        EXPECT_EQ(c.roomEnded ? 1u : 0u, service.count("rooms/end"));
        if (c.roomEnded)
        {
            const auto rooms = service.recordsTo("rooms");
            ASSERT_FALSE(rooms.empty());
            EXPECT_EQ(json({ { "producerKey", rooms.back().body.at("producerKey") }, { "roomId", "room-1" } }),
                      service.recordsTo("rooms/end")[0].body);
        }
        // The failure stays published until the next create or end.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ("unavailable", state());
        EXPECT_EQ(c.error, status().at("error"));
    }

    coordinator->end();
    ASSERT_TRUE(reaches("idle"));
    EXPECT_EQ("", status().at("error"));
}

TEST_F(CoordinatorTest, FiveRequestsPublishedAsTheyCame)
{
    json sent = json::array();
    for (int i = 0; i < 5; ++i)
    {
        const std::string id = std::string(31, 'b') + char('0' + i);
        service.addRequest(id, "Singer " + std::to_string(i));
        sent.push_back({ { "requestId", id }, { "singerName", "Singer " + std::to_string(i) } });
    }
    coordinator->create();
    ASSERT_TRUE(reaches("approval"));
    EXPECT_EQ(sent, status().at("requests"));
}

TEST_F(CoordinatorTest, MissingRoomIdIsAJsonFailure)
{
    service.roomReply.erase("roomId");
    const std::string error = failureOf([&] { coordinator->create(); });
    EXPECT_NE(std::string::npos, error.find("[json.exception")) << error;
    // The room existed, so ending it was tried; its body could not be built and nothing was sent.
    EXPECT_EQ(0u, service.count("rooms/end"));
}

TEST_F(CoordinatorTest, NoInvitationWithinTwentySeconds)
{
    // The built-in timings on the real clock.
    coordinator.reset();
    start({});
    host.inviteAtOnce = false;
    const auto createdAt = std::chrono::steady_clock::now();
    coordinator->create();
    ASSERT_TRUE(reaches("starting"));
    ASSERT_TRUE(eventually([&] { return state() == "unavailable"; }, std::chrono::seconds(60)));
    // Not before the twenty seconds: they count from the create, which began after createdAt,
    // and the failure is seen here only after it was published.
    EXPECT_GE(std::chrono::steady_clock::now() - createdAt, std::chrono::seconds(20));
    EXPECT_EQ("Network discovery timed out. Generate a new code.", status().at("error"));
    EXPECT_TRUE(service.records().empty());
    EXPECT_EQ("idle", host.currentState());
}

TEST_F(CoordinatorTest, DiscoveryTimeoutCountsFromCreate)
{
    auto clock = std::make_shared<SteppedClock>();
    coordinator.reset();
    start({ .pollInterval = kPoll, .now = [clock] { return clock->now(); } });
    host.inviteAtOnce = false;

    // Time before the create does not count.
    clock->advance(std::chrono::seconds(30));
    ASSERT_TRUE(clock->passed());
    coordinator->create();
    ASSERT_TRUE(eventually([&] {
        const auto calls = host.calls();
        return !calls.empty() && calls.back().rfind("create", 0) == 0;
    }));
    ASSERT_TRUE(clock->passed());
    EXPECT_EQ("starting", state());

    // 20 s without an invitation is still in time; a millisecond more is not.
    clock->advance(std::chrono::seconds(20));
    ASSERT_TRUE(clock->passed());
    EXPECT_EQ("starting", state());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(reaches("unavailable"));
    EXPECT_EQ("Network discovery timed out. Generate a new code.", status().at("error"));
    EXPECT_TRUE(service.records().empty());
}

TEST_F(CoordinatorTest, DecisionValidationAndQueue)
{
    for (const std::string& bad : { std::string("0123456789ABCDEF0123456789ABCDEF"), kSinger.substr(1), kSinger + "0",
                                   std::string("01234567-89ab-cdef-0123-456789abcdef"), std::string() })
    {
        SCOPED_TRACE(bad);
        try
        {
            coordinator->decision(bad, true);
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& e)
        {
            EXPECT_STREQ("Invalid request", e.what());
        }
    }

    // Without a room a decision is dropped without a request.
    coordinator->decision(kSinger, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service.records().empty());

    // Hold the worker inside a poll; commands queue up meanwhile.
    service.hold("rooms/poll");
    coordinator->create();
    ASSERT_TRUE(eventually([&] { return service.isHolding(); }));
    for (int i = 0; i < 4; ++i)
        EXPECT_NO_THROW(coordinator->decision(kSinger, false));
    try
    {
        coordinator->decision(kSinger, false);
        ADD_FAILURE() << "a fifth waiting command was accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Busy", e.what());
    }

    // create clears the queue; two in a row leave one; the document stays "starting" until it runs.
    coordinator->create();
    coordinator->create();
    EXPECT_EQ(json({ { "ok", true }, { "state", "starting" } }), status());
    service.release();
    ASSERT_TRUE(eventually([&] { return service.count("rooms") == 2; }));
    ASSERT_TRUE(reaches("waiting"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(2u, service.count("rooms"));
    EXPECT_EQ(0u, service.count("rooms/decision")); // the queued decisions went with the queue
    int creates = 0;
    for (const auto& call : host.calls())
        creates += call.rfind("create", 0) == 0 ? 1 : 0;
    EXPECT_EQ(2, creates);
}

TEST_F(CoordinatorTest, EndWhileARequestIsInFlight)
{
    service.addRequest(kSinger);
    waitingRoom();
    service.hold("rooms/poll");
    ASSERT_TRUE(eventually([&] { return service.isHolding(); }));

    EXPECT_EQ(json({ { "ok", true }, { "state", "stopping" } }), coordinator->end());
    service.release();
    ASSERT_TRUE(reaches("idle"));
    EXPECT_EQ(1u, service.count("rooms/end"));
    // Host closed before the service was told.
    EXPECT_EQ("close", host.calls().back());
    EXPECT_EQ("idle", host.currentState());
}

TEST_F(CoordinatorTest, DestructionEndsTheRoom)
{
    waitingRoom();
    const std::string key = service.recordsTo("rooms")[0].body.at("producerKey").get<std::string>();
    coordinator.reset();
    EXPECT_EQ("close", host.calls().back());
    ASSERT_EQ(1u, service.count("rooms/end"));
    EXPECT_EQ(json({ { "producerKey", key }, { "roomId", "room-1" } }), service.recordsTo("rooms/end")[0].body);
}

TEST_F(CoordinatorTest, EveryCreateMakesANewProducerKey)
{
    waitingRoom();
    coordinator->create();
    ASSERT_TRUE(eventually([&] { return service.count("rooms") == 2; }));
    const auto rooms = service.recordsTo("rooms");
    EXPECT_NE(rooms[0].body.at("producerKey"), rooms[1].body.at("producerKey"));
    // The first room was ended with its own key before the second was registered.
    ASSERT_EQ(1u, service.count("rooms/end"));
    EXPECT_EQ(rooms[0].body.at("producerKey"), service.recordsTo("rooms/end")[0].body.at("producerKey"));
}

TEST(SignalingTransport, BaseUrlMustBeHttpsWithHostAndSlash)
{
    struct Case
    {
        const char* url;
        bool valid;
    } cases[] = {
        { "https://signal.quorvin.app/v1/", true }, { "https://h/", true },
        { "https://h:8443/v1/", true },             { "https://[::1]:8443/v1/", true },
        { "http://signal.quorvin.app/v1/", false }, { "https://signal.quorvin.app/v1", false },
        { "https:///v1/", false },                  { "https://:443/v1/", false },
        { "HTTPS://h/", false },                    { "", false },
        { "https://", false },                      { "ftp://h/", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.valid, isValidSignalingBaseUrl(c.url));
        if (!c.valid)
        {
            try
            {
                httpsPostTo(c.url, "rooms", json::object());
                ADD_FAILURE() << "request sent";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ("Signaling configuration is invalid.", e.what());
            }
        }
    }
    EXPECT_TRUE(isValidSignalingBaseUrl(RemoteSettings::defaultSignalingBaseUrl));
}

TEST(SignalingTransport, SettingsFromEnvironment)
{
    ::unsetenv("QUORVIN_SIGNALING_URL");
    ::unsetenv("QUORVIN_STUN_SERVER");
    auto settings = RemoteSettings::fromEnvironment();
    EXPECT_EQ(RemoteSettings::defaultSignalingBaseUrl, settings.signalingBaseUrl);
    EXPECT_EQ(RemoteSettings::defaultStunServer, settings.stunServer);
    ::setenv("QUORVIN_SIGNALING_URL", "https://signal.quorvin.test/v1/", 1);
    ::setenv("QUORVIN_STUN_SERVER", "stun:127.0.0.1:3478", 1);
    settings = RemoteSettings::fromEnvironment();
    EXPECT_EQ("https://signal.quorvin.test/v1/", settings.signalingBaseUrl);
    EXPECT_EQ("stun:127.0.0.1:3478", settings.stunServer);
    ::unsetenv("QUORVIN_SIGNALING_URL");
    ::unsetenv("QUORVIN_STUN_SERVER");
}

TEST(SignalingTransport, UnreachableServiceIsUnavailable)
{
    // A port bound but never listened on: the connection is refused at once.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len));
    const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/";
    try
    {
        httpsPostTo(base, "rooms", json::object());
        ADD_FAILURE() << "no failure";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Signaling service unavailable. Check internet access and retry.", e.what());
    }
    ::close(sock);
}
