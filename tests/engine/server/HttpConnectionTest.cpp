// A connection's waits for a request body against the real clock: a control body that stops
// arriving is cut once its deadline has passed, never before it. Through our server on a
// loopback port: routes read header values and the body's framing as sent, and a client that
// waits for "100 Continue" is asked for its body only when a route reads it.

#include "server/HttpConnection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;

TEST(HttpConnection, ControlBodyIsNeverCutBeforeItsDeadline)
{
    // Over many rounds: a wait that ends on its time-out a little before the deadline must not
    // end the body.
    BodyPace::Rules rules;
    rules.controlDeadline = 23ms;
    for (int round = 0; round < 40; ++round)
    {
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        const std::string head = "POST /api/v1/live/ping HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 10\r\n\r\n";
        const std::string sent = head + "x"; // one byte of the body: its deadline runs from here
        ASSERT_EQ(static_cast<ssize_t>(sent.size()), ::send(fds[1], sent.data(), sent.size(), 0));
        {
            BufferedSocketStream stream(fds[0], 10, 0, 10, 0, rules);
            while (stream.buffered().size() < sent.size())
                ASSERT_TRUE(stream.fill());
            const auto before = BodyPace::Clock::now();
            stream.beginRequest(head.size(), RequestFraming { RequestFraming::Kind::length, 10 });
            stream.consume(sent.size());
            // The wait starts part of a millisecond after the first byte, as it does whenever a
            // body's bytes come in between: what is left of the deadline is no whole number of
            // milliseconds.
            const auto waitFrom = before + std::chrono::microseconds(50 + 97 * (round % 10));
            while (BodyPace::Clock::now() < waitFrom)
            {
            }
            char byte;
            EXPECT_EQ(-1, stream.read(&byte, 1));
            EXPECT_GE(BodyPace::Clock::now() - before, rules.controlDeadline) << "round " << round;
        }
        ::close(fds[0]);
        ::close(fds[1]);
    }
}
} // namespace

namespace
{
/** Our server on a loopback port with routes that show what a route reads of a request. */
struct LoopbackServer
{
    QuorvinHttpServer server;
    int port = 0;
    std::thread thread;
    std::atomic<int> bodiesRead { 0 };

    LoopbackServer()
    {
        server.set_read_timeout(5, 0);
        server.set_write_timeout(5, 0);
        // What the routes read of X-Probe, as hex, and how many X-Injected headers they see.
        server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            std::string hex;
            for (const unsigned char c : req.get_header_value("X-Probe"))
            {
                static const char* digits = "0123456789abcdef";
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            res.set_content(hex + " " + std::to_string(req.get_header_value_count("X-Injected")), "text/plain");
        });
        server.Post("/framing", [](const httplib::Request& req, httplib::Response& res) {
            const auto framing = bodyFraming(req);
            res.set_content(!framing ? "none" : framing->chunked ? "chunked" : "length", "text/plain");
        });
        server.Post("/read", [this](const httplib::Request& req, httplib::Response& res) {
            ++bodiesRead;
            res.set_content(req.body, "text/plain");
        });
        server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            if (req.path != "/refused")
                return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content("refused", "text/plain");
            closeConnectionAfterReply(res);
            return httplib::Server::HandlerResponse::Handled;
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }

    ~LoopbackServer()
    {
        server.stop();
        thread.join();
    }

    int connect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        timeval timeout { 5, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        return fd;
    }

    /** Sends `data`, then reads until the reply holds `until` or the server closes. */
    static std::string exchange(int fd, const std::string& data, const std::string& until = {})
    {
        EXPECT_EQ(static_cast<ssize_t>(data.size()), ::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
        std::string reply;
        char buf[4096];
        while (until.empty() || reply.find(until) == std::string::npos)
        {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<size_t>(n));
        }
        return reply;
    }

    std::string request(const std::string& data, const std::string& until = {}) const
    {
        const int fd = connect();
        const std::string reply = exchange(fd, data, until);
        ::close(fd);
        return reply;
    }
};

std::string bodyOf(const std::string& reply)
{
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string hexOf(const std::string& text)
{
    std::string hex;
    for (const unsigned char c : text)
    {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

TEST(HttpConnection, HeaderValuesReachTheRoutesAsSent)
{
    LoopbackServer loopback;
    // The library percent-decodes header values; every one of these must arrive unchanged.
    const char* values[] = { "a%0d%0aX-Injected: 1", "a%00b", "%61%62%63", "%u0041%u00e9", "100%", "%%",
                             "%2",                   "%zz",   "50%25",     "%",            "plain value",
                             "tab\tinside" };
    for (const std::string value : values)
    {
        const std::string reply = loopback.request("GET /echo HTTP/1.1\r\nHost: x\r\nX-Probe: " + value
                                                   + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(hexOf(value) + " 0", bodyOf(reply)) << value;
    }
    // A line whose "%" signs make it longer than a header line may be, as the library reads
    // it, is refused as one: never cut or dropped silently.
    const std::string longValue(3000, '%');
    EXPECT_EQ(0u, loopback.request("GET /echo HTTP/1.1\r\nHost: x\r\nX-Probe: " + longValue + "\r\n\r\n").rfind("HTTP/1.1 400 ", 0));
    const std::string fits(2700, '%');
    EXPECT_EQ(hexOf(fits) + " 0", bodyOf(loopback.request("GET /echo HTTP/1.1\r\nHost: x\r\nX-Probe: " + fits
                                                           + "\r\nConnection: close\r\n\r\n")));
}

TEST(HttpConnection, RoutesReadTheFramingTheConnectionReads)
{
    LoopbackServer loopback;
    struct Case
    {
        const char* lines;
        const char* body;
        const char* framing;
    };
    const Case cases[] = {
        { "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "chunked" },
        { "Transfer-Encoding: CHUNKED\r\n", "0\r\n\r\n", "chunked" },
        { "Transfer-Encoding: %63hunked\r\n", "0\r\n\r\n", "none" },
        { "Transfer-Encoding: chunked%20\r\n", "0\r\n\r\n", "none" },
        { "Content-Length: 2\r\n", "ab", "length" },
        { "", "", "none" },
    };
    for (const Case& c : cases)
    {
        const std::string reply = loopback.request(std::string("POST /framing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n")
                                                   + c.lines + "\r\n" + c.body);
        EXPECT_EQ(c.framing, bodyOf(reply)) << c.lines;
    }
}

TEST(HttpConnection, BodyIsAskedForOnlyWhenARouteReadsIt)
{
    LoopbackServer loopback;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    {
        // Read by its route: the interim reply comes first, then the body is sent.
        const int fd = loopback.connect();
        const std::string first = LoopbackServer::exchange(
            fd, "POST /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", interim);
        EXPECT_EQ(interim, first);
        const std::string reply = LoopbackServer::exchange(fd, "hello", "hello");
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200 ", 0)) << reply;
        EXPECT_EQ("hello", bodyOf(reply));
        ::close(fd);
    }
    {
        // Refused before routing: the final reply alone, and the connection ends.
        const std::string reply = loopback.request(
            "POST /refused HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
        EXPECT_EQ(0u, reply.rfind("HTTP/1.1 403 ", 0)) << reply;
        EXPECT_EQ(std::string::npos, reply.find("100 Continue")) << reply;
        EXPECT_EQ("refused", bodyOf(reply));
    }
    EXPECT_EQ(1, loopback.bodiesRead.load());
}
} // namespace
