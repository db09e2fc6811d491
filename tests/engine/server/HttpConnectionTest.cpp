// A connection's waits for a request body against the real clock: a control body that stops
// arriving is cut once its deadline has passed, never before it.

#include "server/HttpConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
