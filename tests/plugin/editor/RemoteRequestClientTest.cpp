// One Remote Session request against a scripted server on a loopback port of its own:
// what goes on the wire, how replies become result documents, and the bounds on reply
// size and time that keep a misbehaving engine from holding the page's thread, and a stop
// of the page's pool ending a request that the engine holds.

#include "editor/requests/RemoteRequestClient.h"
#include "StandInHttpServer.h"

#include <juce_core/juce_core.h>

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using Json = nlohmann::json;

namespace
{
/** A loopback server that answers each connection with a script: it reads the request
    (head and body), keeps it, then runs the script on the connected socket. */
class ScriptedServer
{
public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedServer(Script s) : script(std::move(s))
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0)
            ADD_FAILURE() << "could not listen on loopback";
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
    }

    ~ScriptedServer()
    {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }

    std::string request() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }

    RemoteRequestClient::Limits limits() const
    {
        RemoteRequestClient::Limits l;
        l.port = port;
        return l;
    }

    int port = 0;

    /** Writes all of text; false once the peer has gone. */
    static bool writeAll(int fd, const std::string& text)
    {
        size_t done = 0;
        while (done < text.size())
        {
            const auto n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    static std::string reply(int status, const std::string& body, const char* extraHeaders = "")
    {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
               + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }

private:
    void serve()
    {
        while (! stopping)
        {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            readRequest(fd);
            script(fd);
            ::close(fd);
        }
    }

    void readRequest(int fd)
    {
        std::string text;
        char buffer[4096];
        size_t wanted = std::string::npos;
        while (wanted == std::string::npos || text.size() < wanted)
        {
            pollfd p { fd, POLLIN, 0 };
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
            const auto end = text.find("\r\n\r\n");
            if (wanted == std::string::npos && end != std::string::npos)
            {
                size_t bodyLength = 0;
                const auto at = text.find("Content-Length: ");
                if (at != std::string::npos && at < end)
                    bodyLength = std::stoul(text.substr(at + 16));
                wanted = end + 4 + bodyLength;
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        received = text;
    }

    Script script;
    int listener = -1;
    std::atomic<bool> stopping { false };
    mutable std::mutex lock;
    std::string received;
    std::thread thread;
};

Json run(const ScriptedServer& server, const std::string& operation, const std::string& body = "{}",
         RemoteRequestClient::Limits limits = {})
{
    limits.port = server.port;
    return RemoteRequestClient(limits).run(operation, body);
}

const Json unavailable = { { "ok", false }, { "error", RemoteRequestClient::unavailableText } };
} // namespace

TEST(RemoteRequestClient, StatusIsAPlainGetAndOperationsPostTheirBody)
{
    ScriptedServer server([](int fd) { ScriptedServer::writeAll(fd, ScriptedServer::reply(200, R"({"ok":true,"state":"idle"})")); });
    EXPECT_EQ(run(server, "status"), Json::parse(R"({"ok":true,"state":"idle"})"));
    const auto get = server.request();
    EXPECT_EQ(get.rfind("GET /api/v1/remote/status HTTP/1.1\r\n", 0), 0u) << get;
    EXPECT_NE(get.find("Host: 127.0.0.1:"), std::string::npos) << get;
    EXPECT_EQ(get.substr(get.find("\r\n\r\n")), "\r\n\r\n") << "no body";

    const std::string decision = R"({"approved":true,"requestId":"0123456789abcdef0123456789abcdef"})";
    EXPECT_EQ(run(server, "decision", decision), Json::parse(R"({"ok":true,"state":"idle"})"));
    const auto post = server.request();
    EXPECT_EQ(post.rfind("POST /api/v1/remote/decision HTTP/1.1\r\n", 0), 0u) << post;
    EXPECT_NE(post.find("Content-Type: application/json\r\n"), std::string::npos) << post;
    EXPECT_EQ(post.substr(post.find("\r\n\r\n") + 4), decision);
}

TEST(RemoteRequestClient, RepliesBecomeResultDocuments)
{
    struct Case
    {
        int status;
        std::string body;
        Json result;
    };
    const Case cases[] = {
        { 200, R"({"ok":true,"state":"waiting","code":"123456"})", Json::parse(R"({"ok":true,"state":"waiting","code":"123456"})") },
        { 200, R"({"state":"connected"})", Json::parse(R"({"state":"connected"})") },
        { 200, R"({"ok":false,"error":"x"})", Json::parse(R"({"ok":false,"error":"x"})") },
        // Any other status marks the document an error reply and keeps the engine's sentence.
        { 403, R"({"ok":false,"error":"Active local plugin required"})", Json::parse(R"({"ok":false,"error":"Active local plugin required"})") },
        { 400, R"({"ok":true,"error":"Invalid, expired or unavailable remote session. Generate a new code.","extra":1})",
          Json::parse(R"({"ok":false,"error":"Invalid, expired or unavailable remote session. Generate a new code.","extra":1})") },
        { 500, "null", Json::parse(R"({"ok":false})") },
        // No usable reply: not JSON, or not a JSON object.
        { 200, "not json", unavailable },
        { 200, "", unavailable },
        { 200, "[1,2]", unavailable },
        { 200, "42", unavailable },
        { 200, "\"idle\"", unavailable },
        { 200, "null", unavailable },
        { 404, "[]", unavailable },
        { 502, "<html>bad gateway</html>", unavailable },
    };
    for (const auto& c : cases)
    {
        ScriptedServer server([&](int fd) { ScriptedServer::writeAll(fd, ScriptedServer::reply(c.status, c.body)); });
        EXPECT_EQ(run(server, "status"), c.result) << c.status << " " << c.body;
        EXPECT_EQ(run(server, "create"), c.result) << c.status << " " << c.body;
    }
}

TEST(RemoteRequestClient, DeepRepliesAreNoUsableReply)
{
    // The shared stand-in engine answers with replies nested deeper and deeper: up to the
    // bound a reply is a document; deeper, and 10,000 deep in 20 KB as a hostile reply on
    // the engine's port would be, it is no reply at all, for a status and an error alike.
    const auto nested = [](int levels) {
        return R"({"ok":true,"state":"idle","x":)" + std::string(static_cast<size_t>(levels), '[')
               + std::string(static_cast<size_t>(levels), ']') + "}";
    };
    struct Case
    {
        int status;
        int levels;  // arrays inside the object
        bool usable;
    };
    for (const auto& c : { Case { 200, 127, true }, Case { 200, 128, false }, Case { 200, 10000, false }, Case { 403, 127, true },
                           Case { 403, 10000, false } })
    {
        const auto body = nested(c.levels);
        qvtest::StandInHttpServer server(0, qvtest::StandInHttpServer::answer(body, c.status));
        ASSERT_TRUE(server.listening());
        RemoteRequestClient::Limits limits;
        limits.port = server.port();
        for (const char* operation : { "status", "create" })
        {
            const auto result = RemoteRequestClient(limits).run(operation, "{}");
            if (c.usable)
            {
                auto expected = Json::parse(body);
                if (c.status != 200)
                    expected["ok"] = false;
                EXPECT_EQ(result, expected) << c.status << " " << c.levels << " " << operation;
            }
            else
            {
                EXPECT_EQ(result, unavailable) << c.status << " " << c.levels << " " << operation;
            }
        }
    }
}

TEST(RemoteRequestClient, NoServerIsUnavailable)
{
    int port = 0;
    {
        ScriptedServer closed([](int) {});
        port = closed.port;
    }
    RemoteRequestClient::Limits limits;
    limits.port = port;
    EXPECT_EQ(RemoteRequestClient(limits).run("status", "{}"), unavailable);

    // A connection that is closed without a reply.
    ScriptedServer silent([](int) {});
    EXPECT_EQ(run(silent, "end"), unavailable);
}

TEST(RemoteRequestClient, RepliesUpToTheLimitOnly)
{
    const auto padded = [](size_t size) {
        const std::string frame = R"({"ok":true,"pad":""})";
        return R"({"ok":true,"pad":")" + std::string(size - frame.size(), 'x') + "\"}";
    };
    {
        ScriptedServer server([&](int fd) { ScriptedServer::writeAll(fd, ScriptedServer::reply(200, padded(65536))); });
        const auto result = run(server, "status");
        EXPECT_EQ(result.value("ok", false), true);
        EXPECT_EQ(result.value("pad", std::string()).size(), 65536u - 20u);
    }
    {
        ScriptedServer server([&](int fd) { ScriptedServer::writeAll(fd, ScriptedServer::reply(200, padded(65537))); });
        EXPECT_EQ(run(server, "status"), unavailable);
    }
    {
        // A declared length over the limit is refused before the body arrives.
        ScriptedServer server([](int fd) {
            ScriptedServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n{\"ok\":true");
        });
        EXPECT_EQ(run(server, "status"), unavailable);
    }
}

TEST(RemoteRequestClient, AnEndlessReplyIsCutOffWhileItArrives)
{
    // Without a length the reply runs until the server closes; this one never would. The
    // client must stop reading once it has seen more than the limit, not buffer it all.
    std::atomic<size_t> written { 0 };
    ScriptedServer server([&](int fd) {
        if (! ScriptedServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
            return;
        const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
        while (written < (size_t(256) << 20) && ScriptedServer::writeAll(fd, chunk))
            written += chunk.size();
    });
    RemoteRequestClient::Limits limits;
    limits.deadlineMs = 60000;  // the size limit, not the deadline, must end it
    EXPECT_EQ(run(server, "status", "{}", limits), unavailable);
    EXPECT_LT(written.load(), size_t(16) << 20) << "the client read far past the limit";
}

TEST(RemoteRequestClient, ATricklingReplyEndsAtTheDeadline)
{
    // One byte of the head every 100 ms stays within every per-read time-out; only the
    // overall deadline ends the request.
    ScriptedServer server([](int fd) {
        const std::string head = "HTTP/1.1 200 OK\r\nX-Slow: ";
        if (! ScriptedServer::writeAll(fd, head))
            return;
        for (int i = 0; i < 6000; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (! ScriptedServer::writeAll(fd, "a"))
                return;
        }
    });
    RemoteRequestClient::Limits limits;
    limits.deadlineMs = 700;
    EXPECT_EQ(run(server, "status", "{}", limits), unavailable);

    // The same for a body that trickles after a complete head.
    ScriptedServer body([](int fd) {
        if (! ScriptedServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n{\"ok\":true,\"pad\":\""))
            return;
        for (int i = 0; i < 6000 && ScriptedServer::writeAll(fd, "x"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_EQ(run(body, "create", "{}", limits), unavailable);
}

TEST(RemoteRequestClient, AStopOfThePoolEndsAWaitingRequest)
{
    // Bounds far beyond the test's run: only the pool asking its job to stop can end these.
    RemoteRequestClient::Limits endless;
    endless.connectTimeoutMs = endless.writeTimeoutMs = endless.readTimeoutMs = endless.deadlineMs = 10 * 60 * 1000;
    for (const bool trickles : { false, true })
    {
        SCOPED_TRACE(trickles ? "trickling" : "silent");
        std::atomic<bool> closedByClient { false };
        ScriptedServer server([&](int fd) {
            if (trickles && ! ScriptedServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n{"))
                return;
            // Holds the connection (sending a byte now and then when trickling) until the
            // client closes it; gives up after a minute so a failing test still ends.
            for (int i = 0; i < 1200; ++i)
            {
                pollfd p { fd, POLLIN, 0 };
                if (::poll(&p, 1, 50) > 0)
                {
                    char byte = 0;
                    if (::recv(fd, &byte, 1, 0) <= 0)
                    {
                        closedByClient = true;
                        return;
                    }
                }
                if (trickles && ! ScriptedServer::writeAll(fd, " "))
                {
                    closedByClient = true;
                    return;
                }
            }
        });
        juce::ThreadPool pool(1);
        std::atomic<bool> finished { false };
        Json result;
        auto limits = endless;
        limits.port = server.port;
        pool.addJob([&, limits] {
            result = RemoteRequestClient(limits).run("status", "{}");
            finished = true;
        });
        for (int i = 0; i < 1000 && server.request().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(server.request().empty());
        EXPECT_TRUE(pool.removeAllJobs(true, 60000));
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(result, unavailable);
        for (int i = 0; i < 1000 && ! closedByClient.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(closedByClient.load()) << "the client left the connection open";
    }
}
