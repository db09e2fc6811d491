// The editor's request helper against stand-in servers: what a reply comes to, the
// bounds on time and size, and how quickly a request gives up when its pool stops.

#include "StandInHttpServer.h"
#include "WaitFor.h"

#include "editor/requests/EngineRequests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using qvtest::StandInHttpServer;

namespace
{
juce::URL urlOf(const StandInHttpServer& server, const juce::String& path = "/api/v1/status")
{
    return juce::URL("http://127.0.0.1:" + juce::String(server.port()) + path);
}

double elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

/** A short bound on the whole exchange, and none that could end it sooner: connecting,
    sending and each wait for reply bytes may take far longer than the test runs. */
EngineRequests::Limits shortLimits()
{
    EngineRequests::Limits limits;
    limits.totalTimeoutMs = 400;
    limits.connectTimeoutMs = limits.writeTimeoutMs = limits.readTimeoutMs = 10 * 60 * 1000;
    return limits;
}
} // namespace

TEST(EngineRequests, AddressIsLoopbackOnTheFixedPort)
{
    EXPECT_EQ("http://127.0.0.1:8080/api/v1/status", EngineRequests::engineUrl("/api/v1/status").toString(true));
}

TEST(EngineRequests, RepliesAsTheyComeWhateverTheStatus)
{
    struct Case
    {
        const char* name;
        StandInHttpServer::Behaviour behaviour;
        int status;
        const char* body;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n3;x=1\r\n10}\r\n0\r\n\r\n";
    const std::string toClose = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end";
    const Case cases[] = {
        { "content length", StandInHttpServer::answer("{\"app\":\"Quorvin\"}"), 200, "{\"app\":\"Quorvin\"}" },
        { "error status keeps its body", StandInHttpServer::answer("{\"ok\":false}", 403), 403, "{\"ok\":false}" },
        { "empty body", StandInHttpServer::answer(""), 200, "" },
        { "chunked", [chunked](int fd, const std::string&, StandInHttpServer&) { StandInHttpServer::sendAll(fd, chunked); }, 200, "{\"a\":10}" },
        { "read to close", [toClose](int fd, const std::string&, StandInHttpServer&) { StandInHttpServer::sendAll(fd, toClose); }, 200, "until the end" },
        { "utf-8", StandInHttpServer::answer("{\"desktopName\":\"K\xc3\xbc\x63he\"}"), 200, "{\"desktopName\":\"K\xc3\xbc\x63he\"}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandInHttpServer server(0, c.behaviour);
        const auto reply = EngineRequests::exchange("GET", urlOf(server));
        EXPECT_TRUE(reply.connected);
        EXPECT_TRUE(reply.complete);
        EXPECT_EQ(c.status, reply.status);
        EXPECT_EQ(juce::String::fromUTF8(c.body), reply.body);
        EXPECT_EQ(juce::String::fromUTF8(c.body), EngineRequests::readEngineResponse(urlOf(server)));
    }
}

TEST(EngineRequests, SendsTheRequestAsTheEngineExpects)
{
    StandInHttpServer server(0, StandInHttpServer::answer("{\"ok\":true}"));
    EXPECT_EQ("{\"ok\":true}", EngineRequests::readEngineResponse(urlOf(server, "/api/v1/status")));
    EXPECT_EQ("{\"ok\":true}", EngineRequests::postEngineJson(urlOf(server, "/api/v2/pairing/requests/decision"), "{\"approved\":true}"));
    const auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0u, requests[0].find("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"));
    EXPECT_EQ(std::string::npos, requests[0].find("Content-Length"));
    EXPECT_EQ(0u, requests[1].find("POST /api/v2/pairing/requests/decision HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, requests[1].find("\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"));
    EXPECT_EQ("{\"approved\":true}", requests[1].substr(requests[1].size() - 17));
}

TEST(EngineRequests, NoConnectionIsAnEmptyReply)
{
    int freePort = 0;
    {
        StandInHttpServer probe(0, StandInHttpServer::hang());
        freePort = probe.port();
    }
    const auto reply = EngineRequests::exchange("GET", juce::URL("http://127.0.0.1:" + juce::String(freePort) + "/"));
    EXPECT_FALSE(reply.connected);
    EXPECT_FALSE(reply.complete);
    EXPECT_TRUE(reply.body.isEmpty());

    // Only an IPv4 address in digits over plain HTTP: nothing here resolves or encrypts.
    for (const char* url : { "https://127.0.0.1:8080/", "http://localhost:8080/", "http://127.0.0.1:99999/", "http://127.0.0.1:80a/" })
        EXPECT_FALSE(EngineRequests::exchange("GET", juce::URL(url)).connected) << url;
}

TEST(EngineRequests, MisbehavingServersGiveNoReplyWithinTheBounds)
{
    struct Case
    {
        const char* name;
        StandInHttpServer::Behaviour behaviour;
        bool holds; // the server holds the connection until the client ends it
    };
    const Case cases[] = {
        { "hangs", StandInHttpServer::hang(), true },
        { "trickles", StandInHttpServer::trickle(10), true },
        { "announces 100 MB", StandInHttpServer::flood(100ll << 20, true), false },
        { "sends 100 MB unannounced", StandInHttpServer::flood(100ll << 20, false), false },
        { "sends garbage", StandInHttpServer::garbage(), false },
        { "closes at once", [](int, const std::string&, StandInHttpServer&) {}, false },
        { "cuts the body short", [](int fd, const std::string&, StandInHttpServer&) {
             StandInHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\":");
         }, false },
        { "malformed chunks", [](int fd, const std::string&, StandInHttpServer&) {
             StandInHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n");
         }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandInHttpServer server(0, c.behaviour);
        const auto limits = shortLimits();
        EngineRequests::Reply reply;
        double tookMs = 0.0;
        std::atomic<bool> done { false };
        const auto start = std::chrono::steady_clock::now();
        std::thread request([&] {
            reply = EngineRequests::exchange("GET", urlOf(server), {}, {}, limits);
            tookMs = elapsedMs(start);
            done = true;
        });
        // The exchange ends by itself (the wait is a hang guard, not a bound; the server's
        // stop frees an exchange that does not).
        const bool ended = qvtest::waitFor([&] { return done.load(); }, 60000);
        if (! ended)
            server.stop();
        request.join();
        EXPECT_TRUE(ended);
        EXPECT_FALSE(reply.complete);
        EXPECT_TRUE(reply.body.isEmpty());
        if (c.holds)
        {
            // Nothing but the whole exchange's bound could end it, and it closed the
            // connection the server still held.
            EXPECT_GE(tookMs, static_cast<double>(limits.totalTimeoutMs));
            EXPECT_TRUE(qvtest::waitFor([&] { return server.closedByPeer().size() == 1; }));
        }
    }
}

TEST(EngineRequests, ReplySizeLimitIsExact)
{
    EngineRequests::Limits limits;
    limits.maxReplyBytes = 1000;
    for (const std::size_t size : { std::size_t { 1000 }, std::size_t { 1001 } })
    {
        StandInHttpServer server(0, StandInHttpServer::answer(std::string(size, 'x')));
        const auto reply = EngineRequests::exchange("GET", urlOf(server), {}, {}, limits);
        EXPECT_EQ(size <= 1000, reply.complete) << size;
    }
    // The default limit takes a reply of 1 MiB.
    StandInHttpServer server(0, StandInHttpServer::answer(std::string(EngineRequests::maxReplyBytes, 'y')));
    EXPECT_EQ(static_cast<int>(EngineRequests::maxReplyBytes), EngineRequests::readEngineResponse(urlOf(server)).length());
}

TEST(EngineRequests, StoppingThePoolEndsWaitingRequests)
{
    // Bounds far beyond the test's run: only being asked to stop can end these requests.
    EngineRequests::Limits endless;
    endless.connectTimeoutMs = endless.totalTimeoutMs = endless.readTimeoutMs = endless.writeTimeoutMs = 10 * 60 * 1000;
    for (const auto& behaviour : { StandInHttpServer::hang(), StandInHttpServer::trickle(5) })
    {
        StandInHttpServer server(0, behaviour);
        juce::ThreadPool pool(2);
        std::atomic<int> finished { 0 };
        const auto url = urlOf(server);
        for (int i = 0; i < 2; ++i)
            pool.addJob([url, endless, &finished] {
                EngineRequests::exchange("GET", url, {}, {}, endless);
                ++finished;
            });
        while (server.connections() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(pool.removeAllJobs(true, 60000));
        // The figure against a baseline is bench/editor's; here only that the jobs ended
        // and that this side closed the connections the server still held.
        std::printf("stopped two waiting requests in %.1f ms\n", elapsedMs(start));
        EXPECT_EQ(2, finished.load());
        for (int i = 0; i < 1000 && server.closedByPeer().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(2u, server.closedByPeer().size());
    }
}
