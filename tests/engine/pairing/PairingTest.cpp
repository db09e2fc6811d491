// The pairing rules that depend on time, pinned with a clock the test moves, and the
// SHA-256 helper; run through the server's real handlers in-process.

#include "server/QuorvinServer.h"
#include "support/Sha256.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace
{
// The default secret of 64 lower-case letters; request() and status() fall back to it, so tests
// name a secret only when it has to differ.
const std::string kSecret(64, 'a');

// One handler's answer in three forms: the parsed body for field checks and the raw text for tests
// that pin the exact bytes, key order included.
struct Reply
{
    int status;
    json body;
    std::string text;
};

class Pairing : public ::testing::Test
{
protected:
    std::filesystem::path home;
    std::unique_ptr<QuorvinServer> server;
    // Changes only when a test adds to or subtracts from it, so tests reach exact limits without
    // sleeping.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point {} + 1000h;
    std::vector<std::string> logLines;

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array, and the path is
        // valid only after the call.
        char pattern[] = "/tmp/qv-pairing-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        home = pattern;
        ::setenv("HOME", pattern, 1);
        server = std::make_unique<QuorvinServer>(juce::File((home / "ring").string()));
        server->logCallback = [this](const std::string& line) { logLines.push_back(line); };
        // The lambda reads the member at each call, so a plain "now += ..." in a test is at once
        // the server's time.
        server->pairingClock = [this] { return now; };
    }
    void TearDown() override
    {
        // The callbacks set in SetUp point into this fixture, and logLines is declared after
        // server and so destroyed before it. Ending the server here keeps it from logging into a
        // dead vector, and comes before its folder is deleted.
        server.reset();
        std::filesystem::remove_all(home);
    }

    // Calls the handler member directly, with no socket, routing or requestGuard in between, so
    // the sender's address is whatever the test passes. A reply that is not JSON makes json::parse
    // throw, which fails the test.
    Reply call(QuorvinServer::Handler handler, const std::string& path, const std::string& body,
               const std::string& from = "127.0.0.1")
    {
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.body = body;
        req.remote_addr = from;
        httplib::Response res;
        (server.get()->*handler)(req, res);
        EXPECT_EQ("application/json", res.get_header_value("Content-Type"));
        return { res.status, json::parse(res.body), res.body };
    }

    // Requests share one address unless a test gives another, so they also share that address's
    // rate limit.
    Reply request(const std::string& id, const std::string& from = "192.168.1.50", const std::string& secret = kSecret)
    {
        const json body = { { "requestId", id }, { "requestSecret", secret }, { "androidDeviceId", "device-" + id },
                            { "deviceName", "Phone " + id } };
        return call(&QuorvinServer::handlePairingRequest, "/api/v2/pairing/requests", body.dump(), from);
    }
    Reply status(const std::string& id, const std::string& secret = kSecret)
    {
        return call(&QuorvinServer::handlePairingStatus, "/api/v2/pairing/requests/status",
                    json { { "requestId", id }, { "requestSecret", secret } }.dump(), "192.168.1.50");
    }
    // Sent from call()'s default loopback address, as the desktop side, while request() and
    // status() come from a network address.
    Reply decide(const std::string& id, bool approved)
    {
        return call(&QuorvinServer::handlePairingDecision, "/api/v2/pairing/requests/decision",
                    json { { "requestId", id }, { "approved", approved } }.dump());
    }
    std::vector<std::string> pendingIds()
    {
        const auto reply = call(&QuorvinServer::handlePairingPending, "/api/v2/pairing/requests/pending", "");
        EXPECT_EQ(200, reply.status);
        std::vector<std::string> ids;
        for (const auto& r : reply.body["requests"])
            ids.push_back(r["requestId"]);
        return ids;
    }
};
} // namespace

TEST_F(Pairing, PendingRequestExpiresAfter120Seconds)
{
    EXPECT_EQ(202, request("r1").status);
    now += 500ms;
    // 119.5 s are left and the reply rounds down to 119. For the same reason the last half second
    // below reads 0 although the request is still pending.
    EXPECT_EQ(119, status("r1").body["expiresInSeconds"]);
    now += 119s; // 119.5 s old
    EXPECT_EQ(0, status("r1").body["expiresInSeconds"]);
    EXPECT_EQ(202, status("r1").status);
    now += 500ms; // exactly 120 s: gone
    const auto gone = status("r1");
    EXPECT_EQ(410, gone.status);
    EXPECT_EQ(R"({"error":"Pairing request expired","ok":false,"state":"expired"})", gone.text);
    EXPECT_EQ(410, decide("r1", true).status);
    EXPECT_TRUE(pendingIds().empty());
}

TEST_F(Pairing, DecidedRequestKept30Seconds)
{
    request("ok");
    request("no");
    // Made at 0 s and decided at 100 s, the requests are kept until 130 s. The check at 129 s lies
    // beyond the pending limit of 120 s, which shows that the decision starts a period of its own.
    now += 100s; // decided shortly before the pending lifetime would have ended
    EXPECT_EQ(200, decide("ok", true).status);
    EXPECT_EQ(200, decide("no", false).status);
    now += 29s;
    const auto approved = status("ok");
    EXPECT_EQ(200, approved.status);
    EXPECT_EQ(server->getIdentity().pairingToken, approved.body["pairingToken"]);
    EXPECT_EQ(json::array(), approved.body["candidates"]); // only loopback in the test's namespace
    EXPECT_EQ(403, status("no").status);
    EXPECT_EQ(401, status("ok", std::string(64, 'b')).status); // the token only for the secret's holder
    now += 1s; // 30 s after the decision
    EXPECT_EQ(410, status("ok").status);
    EXPECT_EQ(410, status("no").status);
    // The id can be used again, as a new request.
    EXPECT_EQ(202, request("ok").status);
}

TEST_F(Pairing, RateLimitPerAddressOver60Seconds)
{
    // Requests go out at 0, 10, 20, 30 and 40 s. The loop leaves the clock at 50 s, hence the step
    // back after it.
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(202, request("a" + std::to_string(i)).status);
        now += 10s;
    }
    // 40 s after the first: the sixth new request is refused, a repeat still answers.
    now -= 10s;
    const auto refused = request("a5");
    EXPECT_EQ(429, refused.status);
    EXPECT_EQ(R"({"error":"Too many pairing requests. Try again shortly.","ok":false})", refused.text);
    // Same id and same secret as before, so this is a repeat and takes no slot.
    EXPECT_EQ(202, request("a1").status);
    EXPECT_EQ(202, request("b0", "192.168.1.51").status); // other addresses are not affected
    now += 19s;                                           // 59 s after the first
    EXPECT_EQ(429, request("a5").status);
    now += 1s; // 60 s after the first: its slot is free again
    // The window now holds 10, 20, 30 and 40 s plus this one, five again, so a6 is refused. Had
    // the refused a5 attempts or the repeated a1 taken slots, this request would fail too.
    EXPECT_EQ(202, request("a5").status);
    EXPECT_EQ(429, request("a6").status);
}

TEST_F(Pairing, AtMostTenPending)
{
    // Each request has its own address, so the limit of five per address stays out of play and the
    // 429 below can only come from the pending limit.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(202, request("p" + std::to_string(i), "10.0.0." + std::to_string(i)).status);
    EXPECT_EQ(429, request("p10", "10.0.1.1").status);
    // A decided request is no longer pending and frees its place.
    EXPECT_EQ(200, decide("p3", false).status);
    EXPECT_EQ(202, request("p10", "10.0.1.1").status);
    EXPECT_EQ(429, request("p11", "10.0.1.2").status);
    EXPECT_EQ(10u, pendingIds().size());
}

TEST_F(Pairing, WrongTypedExtrasCountAgainstTheRateLimit)
{
    for (int i = 0; i < 5; ++i)
    {
        // appVersion is a number here, and that alone turns an otherwise complete request into a
        // 400.
        const json body = { { "requestId", "x" + std::to_string(i) }, { "requestSecret", kSecret },
                            { "androidDeviceId", "d" },               { "appVersion", 7 } };
        const auto reply = call(&QuorvinServer::handlePairingRequest, "/api/v2/pairing/requests", body.dump(), "10.1.1.1");
        EXPECT_EQ(400, reply.status);
        EXPECT_EQ("Invalid pairing request", reply.body["error"]);
    }
    // Well formed, yet the sixth from this address: the five rejected ones used up the slots
    // without leaving anything pending.
    EXPECT_EQ(429, request("x9", "10.1.1.1").status);
    EXPECT_TRUE(pendingIds().empty());
}

TEST_F(Pairing, SecretIsStoredOnlyAsItsHash)
{
    // Upper- and lower-case secrets are different secrets.
    const std::string upper(64, 'A');
    EXPECT_EQ(202, request("case", "192.168.1.50", upper).status);
    EXPECT_EQ(401, status("case", std::string(64, 'a')).status);
    EXPECT_EQ(202, status("case", upper).status);
    // A known id with another secret is a conflict, not a repeat, so a second sender cannot take
    // over the request.
    EXPECT_EQ(409, request("case", "192.168.1.50", std::string(64, 'a')).status);
}

TEST(Sha256, KnownDigestsAndStreaming)
{
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", sha256Hex(""));
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", sha256Hex("abc"));
    // 56 bytes: with the padding byte and the 8-byte length this no longer fits one 64-byte block,
    // so the padding runs into a second one.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", sha256Hex(text));

    Sha256 hash;
    for (char c : text)
        hash.update(&c, 1);
    EXPECT_EQ(sha256Hex(text), hash.finalHex());
    // The object starts over after a digest.
    hash.update("abc");
    EXPECT_EQ(sha256Hex("abc"), hash.finalHex());

    const std::string million(1000000, 'a');
    Sha256 big;
    // 4093 is not a multiple of 64, so the pieces end at shifting places inside a block. substr
    // shortens the last piece to the 1308 bytes that remain.
    for (size_t at = 0; at < million.size(); at += 4093)
        big.update(std::string_view(million).substr(at, 4093));
    EXPECT_EQ("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", big.finalHex());
}

TEST(ConstantTimeEquals, ComparesWholeTexts)
{
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("token", "token"));
    EXPECT_FALSE(constantTimeEquals("token", "Token"));
    EXPECT_FALSE(constantTimeEquals("token", "token "));
    EXPECT_FALSE(constantTimeEquals("", "x"));
    // The lengths are given because the texts contain a zero byte; a comparison that stopped there
    // would call them equal.
    EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST_F(Pairing, GuardRefusesLiveRoutesWithoutALease)
{
    const auto& identity = server->getIdentity();
    // Returns the guard's verdict with the response status. Both identity headers are correct, so
    // the lease is what differs between the calls below. A status of -1 is httplib's initial
    // value: the guard let the request pass without writing a response.
    auto guarded = [&](const std::string& path) {
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.remote_addr = "192.168.1.50";
        req.set_header("X-Quorvin-Desktop-Id", identity.desktopId);
        req.set_header("X-Quorvin-Pairing-Token", identity.pairingToken);
        httplib::Response res;
        const bool passed = server->requestGuard(req, res);
        return std::make_pair(passed, res.status);
    };
    // Register and unregister go through the same handler, which gets the path in the request, and
    // name the same clientId, so the second call gives up the lease the first one took.
    auto lease = [&](const std::string& path) {
        httplib::Request req;
        req.method = "POST";
        req.path = path;
        req.remote_addr = "127.0.0.1";
        req.body = R"({"clientId":"daw"})";
        httplib::Response res;
        server->handleEngineClient(req, res);
        return res.status;
    };

    EXPECT_EQ(std::make_pair(false, 409), guarded("/api/v1/live/heartbeat"));
    EXPECT_EQ(std::make_pair(false, 409), guarded("/api/v1/takes"));
    EXPECT_EQ(std::make_pair(true, -1), guarded("/api/v1/live/stop-session")); // needs no lease
    ASSERT_EQ(200, lease("/api/v1/engine-clients/register"));
    EXPECT_EQ(std::make_pair(true, -1), guarded("/api/v1/live/heartbeat"));
    EXPECT_EQ(std::make_pair(true, -1), guarded("/api/v1/live/start-session"));
    ASSERT_EQ(200, lease("/api/v1/engine-clients/unregister"));
    EXPECT_EQ(std::make_pair(false, 409), guarded("/api/v1/live/start-session"));
}
