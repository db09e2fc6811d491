// The HTTPS transport and the coordinator against the fake signalling service over real
// TLS. Runs inside the black-box sandbox (test CA trusted, the service names mapped to
// loopback); QV_FAKE_CONTROL names the service's plain-HTTP control port.

#include "support/Json.h"
#include "remote/RemoteCodeCoordinator.h"
#include "StandInHost.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

using nlohmann::json;

namespace
{
// The trailing slash is needed because endpoints are written without a leading one: this base and
// "test/echo" together give the path "/v1/test/echo".
const std::string kBase = "https://signal.quorvin.test/v1/";
const std::string kUntrustedBase = "https://untrusted.quorvin.test/v1/";
const std::string kWrongNameBase = "https://wrongname.quorvin.test/v1/";
const char* const kUnavailable = "Signaling service unavailable. Check internet access and retry.";
// Requests that must run into the time limit use this one instead of the built-in 5 s;
// BuiltInLimitEndsASlowReply keeps one check of that. The coordinators poll this often.
constexpr auto kShortLimit = std::chrono::milliseconds(2000);
constexpr auto kPoll = std::chrono::milliseconds(200);

/** The fake service's control port. */
class Control
{
public:
    // Throws when the variable is unset. Since the fixture holds a Control as a member, each test
    // then fails while its fixture is being built, before SetUp runs.
    Control()
    {
        const char* port = std::getenv("QV_FAKE_CONTROL");
        if (port == nullptr)
            throw std::runtime_error("QV_FAKE_CONTROL is not set: run these tests through test_signalling_https.py");
        client = std::make_unique<httplib::Client>("127.0.0.1", std::atoi(port));
    }

    // Throws both when no response arrives and on a status other than 200, so a test stops at the
    // control call that failed instead of going on with the service in an unknown state.
    json post(const std::string& path, const json& body = json::object())
    {
        auto res = client->Post(path.c_str(), body.dump(), "application/json");
        if (!res || res->status != 200)
            throw std::runtime_error("control request failed: " + path);
        return json::parse(res->body);
    }

    json records()
    {
        auto res = client->Get("/requests");
        if (!res || res->status != 200)
            throw std::runtime_error("control request failed: /requests");
        return json::parse(res->body);
    }

    // Fetches the whole list again on each call, which lets tests use it as a condition to poll.
    // Without a match it returns an empty vector.
    std::vector<json> recordsTo(const std::string& endpoint)
    {
        std::vector<json> out;
        for (const auto& r : records())
            if (r.at("endpoint") == endpoint)
                out.push_back(r);
        return out;
    }

    void reset() { post("/reset"); }
    // Sends the action together with the number of replies it is meant for. The tests here leave
    // that at 1 and script again for each reply they want changed.
    void script(const std::string& endpoint, const json& action, int count = 1)
    {
        post("/script", { { "endpoint", endpoint }, { "action", action }, { "count", count } });
    }

private:
    std::unique_ptr<httplib::Client> client;
};

// Turns a thrown exception into its text so that tests can compare it as a string. A request that
// succeeds gives "(no failure: ...)" with the reply in it, which matches no expected sentence and
// shows in the report what came back. Only exceptions derived from std::exception are caught.
std::string failure(const std::function<json()>& request)
{
    try
    {
        const json reply = request();
        return "(no failure: " + reply.dump() + ")";
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
}

// The reset before each test makes the counts, and the checks for no requests at all, concern that
// test's own traffic.
class HttpsTest : public ::testing::Test
{
protected:
    Control control;
    void SetUp() override { control.reset(); }
};
} // namespace

TEST_F(HttpsTest, PostsCompactSortedJsonWithItsHeaders)
{
    const json reply = httpsPostTo(kBase, "test/echo", { { "roomId", "r" }, { "name", "Søren" }, { "approved", true } });
    EXPECT_EQ("POST", reply.at("method"));
    EXPECT_EQ("/v1/test/echo", reply.at("path"));
    EXPECT_EQ(R"({"approved":true,"name":"Søren","roomId":"r"})", reply.at("raw"));
    const json& headers = reply.at("headers");
    EXPECT_EQ("application/json", headers.at("Content-Type"));
    EXPECT_EQ("application/json", headers.at("Accept"));
    EXPECT_EQ("signal.quorvin.test", headers.at("Host"));
}

TEST_F(HttpsTest, StatusDecidesTheSentence)
{
    // `error` is the start of the expected message, not the whole of it. The size cases show the
    // order of the checks: a body of 65537 bytes, one over the limit, counts as an outage, while
    // 70000 bytes with status 410 or 429 still give the sentence for that status.
    struct Case
    {
        const char* path;
        std::string error;
        std::chrono::milliseconds limit = std::chrono::milliseconds(5000);
    } cases[] = {
        { "test/status/410", "The singer request expired or was canceled. Generate a new code." },
        { "test/status/429", "Too many connection attempts. Wait a minute and retry." },
        { "test/status/500", kUnavailable },
        { "test/status/503", kUnavailable },
        { "test/status/404", kUnavailable },
        { "test/status/400", kUnavailable },
        { "test/status/204", "[json.exception.parse_error" }, // a success without a body is not JSON
        { "test/redirect", kUnavailable },
        { "test/size/65537", kUnavailable },
        { "test/size/70000/410", "The singer request expired or was canceled. Generate a new code." },
        { "test/size/70000/429", "Too many connection attempts. Wait a minute and retry." },
        { "test/malformed", "[json.exception.parse_error" },
        { "test/comment", "[json.exception.parse_error" },
        { "test/slow", kUnavailable, kShortLimit },    // the reply comes after 12 s
        { "test/trickle", kUnavailable, kShortLimit }, // 200 bytes every 100 ms for 30 s
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        const std::string error = failure([&] { return httpsPostTo(kBase, c.path, json::object(), c.limit); });
        // rfind with position 0 can match only at the start, so the result is 0 exactly when the
        // message begins with the expected text. That lets the parse-error entries leave out the
        // library's error number and details.
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << error;
    }
    // The redirect was not followed.
    EXPECT_TRUE(control.recordsTo("test/echo").empty());
}

TEST_F(HttpsTest, BuiltInLimitEndsASlowReply)
{
    // No limit is passed, so the default applies. If it did not end the wait, the late reply would
    // come back as "(no failure: ...)" and the comparison would fail.
    EXPECT_EQ(kUnavailable, failure([&] { return httpsPostTo(kBase, "test/slow", json::object()); }));
}

TEST_F(HttpsTest, RepliesUpToTheLimitAreRead)
{
    const json reply = httpsPostTo(kBase, "test/size/65536", json::object());
    EXPECT_EQ(true, reply.at("ok"));
    // Writing the parsed reply out again in compact form must give the same 65536 bytes, which
    // shows that the body was not cut at the limit.
    EXPECT_EQ(65536u, qvjson::compact(reply).size());
    // The transport does not judge "ok"; the coordinator's call does.
    EXPECT_EQ(json({ { "ok", false } }), httpsPostTo(kBase, "test/ok-false", json::object()));
}

TEST_F(HttpsTest, CertificateIsVerified)
{
    // Both addresses must give the same sentence as a 500 reply: a certificate failure has no text
    // of its own.
    for (const auto& base : { kUntrustedBase, kWrongNameBase })
    {
        SCOPED_TRACE(base);
        EXPECT_EQ(kUnavailable, failure([&] { return httpsPostTo(base, "test/echo", { { "producerKey", "k" } }); }));
    }
    // Nothing reached the service: the handshake failed before any request was sent.
    EXPECT_TRUE(control.records().empty());
}

// The coordinator is declared last and so destroyed first, while the host it was given and the
// control client still exist. Keep this order: its destructor may still have a room to end.
class HttpsCoordinatorTest : public HttpsTest
{
protected:
    LiveMicReceiver receiver { juce::File("/nonexistent/ring") };
    StandInHost host { receiver };
    std::unique_ptr<RemoteCodeCoordinator> coordinator;

    // An empty `request` selects the built-in transport. The poll interval is shortened so that a
    // test sees several polls quickly.
    void startWith(RemoteCodeCoordinator::RequestFunction request)
    {
        coordinator = std::make_unique<RemoteCodeCoordinator>(host, "desk-1", "Studio", std::move(request), true,
                                                              RemoteCodeCoordinator::Timings { .pollInterval = kPoll,
                                                                                               .now = {} });
    }

    /** The HTTPS transport with the short time limit. */
    static json shortPost(const std::string& path, const json& body)
    {
        return httpsPostTo(kBase, path, body, kShortLimit);
    }

    // Falls back to an empty string when the status has no "state", so a polling comparison is
    // simply false instead of throwing.
    std::string state() { return coordinator->status().value("state", std::string()); }
    bool reaches(const std::string& wanted)
    {
        return eventually([&] { return state() == wanted; });
    }
};

TEST_F(HttpsCoordinatorTest, CodeToConnectedOverHttps)
{
    // Must be on before create(), because the test itself never plays the singer: the join request
    // that leads to "approval" comes from the service.
    control.post("/auto-singer", { { "on", true } });
    startWith({}); // the built-in transport, configured through the environment
    coordinator->create();
    ASSERT_TRUE(reaches("approval")) << coordinator->status().dump();
    // One snapshot supplies both the code and the request, so they belong to the same moment.
    // decision() needs the requestId found in it.
    const json published = coordinator->status();
    EXPECT_TRUE(std::regex_match(published.at("code").get<std::string>(), std::regex("[0-9]{6}")));
    ASSERT_EQ(1u, published.at("requests").size());
    const std::string requestId = published.at("requests")[0].at("requestId").get<std::string>();

    coordinator->decision(requestId, true);
    ASSERT_TRUE(reaches("connected")) << coordinator->status().dump();
    // The state can show "connected" before the service has recorded the report, so the record is
    // waited for separately.
    ASSERT_TRUE(eventually([&] { return control.recordsTo("rooms/connected").size() == 1; }));
    EXPECT_EQ((std::vector<std::string> { "close", "create desk-1 Studio stun", "answer", "approve true" }),
              host.calls());
    EXPECT_EQ("Auto Singer", host.answers().at(0).at("name"));

    // Every body on the wire: compact JSON with sorted keys, one producer key throughout.
    const json records = control.records();
    std::string key;
    for (const auto& r : records)
    {
        const std::string raw = r.at("raw").get<std::string>();
        SCOPED_TRACE(raw);
        const json body = json::parse(raw);
        // Parsing sorts the keys, so writing the body out again gives the same bytes only if it
        // was sent sorted and without extra spaces. {"b":1,"a":2} would come back as
        // {"a":2,"b":1}.
        EXPECT_EQ(qvjson::compact(body), raw);
        EXPECT_EQ("application/json", r.at("headers").at("Content-Type"));
        EXPECT_EQ("application/json", r.at("headers").at("Accept"));
        // The first record supplies the key and the later ones are compared with it. A body
        // without a producerKey makes at() throw, which fails the test.
        if (key.empty())
            key = body.at("producerKey").get<std::string>();
        EXPECT_EQ(key, body.at("producerKey"));
    }
    EXPECT_EQ(host.invitation(), json::parse(records[0].at("raw").get<std::string>()).at("invitation"));
    EXPECT_EQ("/v1/rooms", records[0].at("path"));

    coordinator->end();
    ASSERT_TRUE(reaches("idle"));
    EXPECT_TRUE(control.recordsTo("rooms/end").empty()); // the connection was reported
}

TEST_F(HttpsCoordinatorTest, ServiceFailuresEndTheSession)
{
    struct Case
    {
        const char* endpoint;
        json action;
        std::string error;
        bool roomEnded;
    };
    // `roomEnded` depends on whether a room is known when the failure comes. A "rooms" request
    // that fails outright leaves none to end. The reply with the five-digit code "12345" is
    // refused too, but it already named room "x", so that room must be ended, as must a room whose
    // poll fails.
    const std::vector<Case> cases = {
        { "rooms", { { "status", 410 } }, "The singer request expired or was canceled. Generate a new code.", false },
        { "rooms", { { "status", 429 } }, "Too many connection attempts. Wait a minute and retry.", false },
        { "rooms", { { "status", 502 } }, kUnavailable, false },
        { "rooms", { { "body", "{\"ok\":true,\"code\":" } }, "[json.exception.parse_error", false },
        { "rooms", { { "body", "{\"ok\":true,\"roomId\":\"x\",\"code\":\"12345\"}" } },
          "Invalid code from signaling service.", true },
        { "rooms/poll", { { "status", 410 } }, "The singer request expired or was canceled. Generate a new code.",
          true },
        { "rooms/poll", { { "status", 429 } }, "Too many connection attempts. Wait a minute and retry.", true },
        { "rooms/poll", { { "body", "[]" } }, "Signaling request failed. Generate a new code and retry.", true },
        { "rooms/poll", { { "delay", 4 } }, kUnavailable, true }, // past the short limit
        { "rooms/poll", { { "size", 70000 } }, kUnavailable, true },
    };
    // One coordinator runs through all the cases, so create() must also work from "unavailable".
    // The wait below relies on create() leaving that state before it returns, or it would see the
    // previous case's result.
    startWith(&shortPost);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.action.dump());
        control.reset();
        control.script(c.endpoint, c.action);
        coordinator->create();
        ASSERT_TRUE(eventually([&] { return state() == "unavailable"; })) << coordinator->status().dump();
        const std::string error = coordinator->status().at("error").get<std::string>();
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << error;
        // Counted without waiting, so the room has to be ended before "unavailable" becomes
        // visible.
        EXPECT_EQ(c.roomEnded ? 1u : 0u, control.recordsTo("rooms/end").size());
        EXPECT_EQ("idle", host.currentState());
    }
}

TEST_F(HttpsCoordinatorTest, EndWhileAPollIsSlow)
{
    // Uses the built-in limit of 5 s, so a poll delayed by 3 s is slow but does not fail.
    startWith({});
    coordinator->create();
    ASSERT_TRUE(reaches("waiting"));
    control.script("rooms/poll", { { "delay", 3 } });
    ASSERT_TRUE(eventually([&] { return control.recordsTo("rooms/poll").size() == 2; }));
    // end() answers "stopping" at once and does not wait for the slow poll; "idle" follows later.
    EXPECT_EQ(json({ { "ok", true }, { "state", "stopping" } }), coordinator->end());
    ASSERT_TRUE(reaches("idle"));
    EXPECT_EQ(1u, control.recordsTo("rooms/end").size());
    EXPECT_EQ("close", host.calls().back());

    // Destroying the coordinator while a room request is slow waits for it, then ends the room.
    coordinator->create();
    ASSERT_TRUE(reaches("waiting"));
    control.script("rooms/poll", { { "delay", 3 } });
    // Counted from the present number because the records are not reset between the two sessions.
    const size_t polls = control.recordsTo("rooms/poll").size();
    ASSERT_TRUE(eventually([&] { return control.recordsTo("rooms/poll").size() == polls + 1; }));
    // The end request must be on record when the destructor returns, hence no wait. The total is 2
    // because the first session sent one as well.
    coordinator.reset();
    EXPECT_EQ(2u, control.recordsTo("rooms/end").size());
}

TEST_F(HttpsCoordinatorTest, UntrustedServiceNeverSeesTheProducerKey)
{
    // Room requests carry the producer key in their body, so an empty record list shows that the
    // key never reached the service.
    startWith([](const std::string& path, const json& body) { return httpsPostTo(kUntrustedBase, path, body); });
    coordinator->create();
    ASSERT_TRUE(eventually([&] { return state() == "unavailable"; }));
    EXPECT_EQ(kUnavailable, coordinator->status().at("error"));
    EXPECT_TRUE(control.records().empty());
}
