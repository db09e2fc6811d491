// The loopback client's reply reader: what replies framed by chunks (with extensions and
// trailers), by a length or by the end of the connection come to, and which ones it refuses
// (malformed chunks, sizes and lines beyond its bounds, replies cut short); each the same
// whole, cut at every byte, in 1-byte pieces and in random pieces. And a chunked reply sent
// a byte at a time through the client itself.

#include "enginelink/HttpReplyReader.h"
#include "enginelink/LoopbackHttp.h"
#include "StandInHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Progress = HttpReplyReader::Progress;

// What one reading came to. Status and body keep their defaults unless the reply completed, so two
// refused readings compare equal however far each got.
struct Outcome
{
    Progress progress = Progress::more;
    int status = 0;
    std::string body;

    bool operator==(const Outcome& other) const
    {
        return progress == other.progress && status == other.status && body == other.body;
    }
};

// Lets a failed comparison print both outcomes readably. The names are indexed by the enumerator's
// value, so they must stand in the order in which Progress declares its values.
std::ostream& operator<<(std::ostream& out, const Outcome& o)
{
    const char* names[] = { "more", "complete", "failed" };
    return out << names[static_cast<int>(o.progress)] << " " << o.status << " \"" << o.body << "\"";
}

/** The reply fed in pieces ending at cuts (ascending, inside the reply), then the end of
    the connection when the peer closes and the reader still wants more. */
Outcome readInPieces(const std::string& reply, const std::vector<std::size_t>& cuts, bool peerCloses, std::size_t maxBody)
{
    // A fresh reader for each call, so no state carries over from one way of cutting to the next.
    HttpReplyReader reader(maxBody);
    std::size_t at = 0;
    Progress progress = Progress::more;
    // Feeds the bytes from at up to end. Once the reader has completed or failed it is given
    // nothing more, and an empty piece, such as the whole of an empty reply, is skipped.
    auto feedTo = [&](std::size_t end) {
        if (progress == Progress::more && end > at)
            progress = reader.take(reply.data() + at, end - at);
        at = end;
    };
    for (const auto cut : cuts)
        feedTo(cut);
    // The piece after the last cut; with no cuts this is the whole reply in one take.
    feedTo(reply.size());
    // The end of the connection matters only to a reader still waiting: it completes a reply with
    // no framing and fails one cut short.
    if (progress == Progress::more && peerCloses)
        progress = reader.closed();
    Outcome outcome;
    outcome.progress = progress;
    if (progress == Progress::complete)
    {
        outcome.status = reader.status();
        outcome.body = reader.body();
    }
    return outcome;
}

// Ends with the blank line that closes the head, so a case appends its first size line directly.
const std::string chunkedHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// The rows of cases() fill this by position and may leave off the last two fields, so a new field
// belongs at the end with a default.
struct Case
{
    const char* name;
    std::string reply;
    // When false, the bytes alone must decide the reply: a reader still waiting at the end would
    // leave progress at more and fail the comparison.
    bool peerCloses;  // after the last byte
    Progress progress;
    std::string body;
    int status = 200;
    std::size_t maxBody = 1024;
};

std::vector<Case> cases()
{
    // The 32 bytes are "5;" and 30 fillers, without the line end. This length is accepted; the
    // refused row adds a "y" to make 33.
    const std::string line32 = "5;" + std::string(30, 'x');  // a size line of 32 bytes
    // Some rows pin down less obvious rules. Unfinished trailers still complete, since the chunk
    // of size 0 ends the body. Chunked framing wins over a Content-Length of 3 that disagrees with
    // the 2 bytes of "ok". With a bound of 8, a chunk of 8 bytes passes and one further byte is
    // refused.
    return {
        { "chunks", chunkedHead + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, Progress::complete, "hello world" },
        { "chunk extensions", chunkedHead + "5;name=value\r\nhello\r\n3;a;b=\"q\"\r\nabc\r\n0;last=1\r\n\r\n", false,
          Progress::complete, "helloabc" },
        { "trailers", chunkedHead + "4\r\ndata\r\n0\r\nX-Checksum: 12\r\nX-Other: 3\r\n\r\n", false, Progress::complete, "data" },
        { "trailers that never end", chunkedHead + "4\r\ndata\r\n0\r\nX-Checksum: 1", false, Progress::complete, "data" },
        { "hex sizes in either case, leading zeros",
          chunkedHead + "A\r\n0123456789\r\n00a\r\nabcdefghij\r\n000\r\n\r\n", false, Progress::complete, "0123456789abcdefghij" },
        { "line ends inside the data", chunkedHead + "4\r\n\r\n\r\n\r\n2\r\n\r\n\r\n0\r\n\r\n", false, Progress::complete, "\r\n\r\n\r\n" },
        { "an empty chunked body", chunkedHead + "0\r\n\r\n", false, Progress::complete, "" },
        { "a size line of the longest length", chunkedHead + line32 + "\r\nhello\r\n0\r\n\r\n", false, Progress::complete, "hello" },
        { "chunked over a length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
          false, Progress::complete, "ok" },
        { "a length", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", false, Progress::complete, "hello", 404 },
        { "a length, bytes after it", "HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nokMORE", false, Progress::complete, "ok" },
        { "read to the end", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", true, Progress::complete, "until the end" },
        { "no status code", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", false, Progress::complete, "", 0 },
        { "a body of the largest size", chunkedHead + "8\r\n12345678\r\n0\r\n\r\n", false, Progress::complete, "12345678", 200, 8 },
        // Refused.
        { "a size that is no number", chunkedHead + "zz\r\n{}\r\n0\r\n\r\n", true, Progress::failed, "" },
        { "a size beyond the bound", chunkedHead + "10000000001\r\nx\r\n0\r\n\r\n", true, Progress::failed, "" },
        { "a negative size", chunkedHead + "-1\r\nx\r\n0\r\n\r\n", true, Progress::failed, "" },
        { "a size line one byte too long", chunkedHead + line32 + "y\r\nhello\r\n0\r\n\r\n", true, Progress::failed, "" },
        { "a size line that never ends", chunkedHead + "5;" + std::string(40, 'x'), false, Progress::failed, "" },
        { "chunks beyond the body bound", chunkedHead + "8\r\n12345678\r\n1\r\n9\r\n0\r\n\r\n", true, Progress::failed, "", 200, 8 },
        { "a length beyond the body bound", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n123456789", true, Progress::failed, "", 200, 8 },
        { "read to the end, beyond the body bound", "HTTP/1.1 200 OK\r\n\r\n123456789", true, Progress::failed, "", 200, 8 },
        { "chunks cut short", chunkedHead + "5\r\nhel", true, Progress::failed, "" },
        { "chunks cut before the last one", chunkedHead + "5\r\nhello\r\n", true, Progress::failed, "" },
        { "a length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"ok\":", true, Progress::failed, "" },
        { "a head cut short", "HTTP/1.1 200 OK\r\nContent-Len", true, Progress::failed, "" },
        { "nothing", "", true, Progress::failed, "" },
    };
}
} // namespace

TEST(HttpReplyReader, AReplyComesToTheSameWhereverItWasCut)
{
    // A fixed seed repeats the same random cuts on every run. The cases share the generator, so
    // adding a row changes the cuts of the rows after it.
    std::mt19937 random(53);
    for (const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        Outcome expected;
        expected.progress = c.progress;
        // A refused reply is expected with status 0 and an empty body, as readInPieces leaves
        // them, not with the 200 that Case defaults to.
        if (c.progress == Progress::complete)
        {
            expected.status = c.status;
            expected.body = c.body;
        }
        const Outcome whole = readInPieces(c.reply, {}, c.peerCloses, c.maxBody);
        // The uncut reading is checked first, so a later mismatch points to the cutting and not to
        // the expected answer.
        ASSERT_EQ(whole, expected);

        // Cuts run from 1 to size - 1, strictly inside the reply. An empty reply gets none.
        for (std::size_t cut = 1; cut < c.reply.size(); ++cut)
            ASSERT_EQ(readInPieces(c.reply, { cut }, c.peerCloses, c.maxBody), whole) << "cut after byte " << cut;
        std::vector<std::size_t> everyByte;
        for (std::size_t cut = 1; cut < c.reply.size(); ++cut)
            everyByte.push_back(cut);
        EXPECT_EQ(readInPieces(c.reply, everyByte, c.peerCloses, c.maxBody), whole) << "in 1-byte pieces";
        for (int round = 0; round < 50 && c.reply.size() > 2; ++round)
        {
            std::vector<std::size_t> cuts;
            // Pieces of 1 to 7 bytes, as random() % 7 gives 0 to 6.
            for (std::size_t at = 1 + random() % 7; at < c.reply.size(); at += 1 + random() % 7)
                cuts.push_back(at);
            ASSERT_EQ(readInPieces(c.reply, cuts, c.peerCloses, c.maxBody), whole) << "random pieces, round " << round;
        }
    }
}

TEST(HttpReplyReader, HeadsAndRepliesBeyondTheFramingAllowanceAreRefused)
{
    // Bytes that never end a head, and a reply longer than the body bound and the allowance
    // for framing (here: chunk framing that never decodes to anything).
    const std::string endlessHead = "HTTP/1.1 200 OK\r\nX: " + std::string(HttpReplyReader::framingAllowance, 'h');
    std::string framing = chunkedHead;
    // Each round adds 6 bytes, so the reply ends 1 to 6 bytes over the sum. No chunk of size 0
    // follows, so it can never complete.
    while (framing.size() <= 1024 + HttpReplyReader::framingAllowance)
        framing += "1\r\nx\r\n";
    // Pointers, because an initializer_list of strings would copy both long replies.
    for (const std::string* reply : std::initializer_list<const std::string*> { &endlessHead, &framing })
    {
        // The peer does not close here, so the refusal must come from the bytes received. The 1024
        // must match the bound used to build framing.
        EXPECT_EQ(readInPieces(*reply, {}, false, 1024).progress, Progress::failed);
        std::vector<std::size_t> cuts;
        // Pieces of 300 bytes show that the bounds count across takes, not within a single one.
        for (std::size_t at = 300; at < reply->size(); at += 300)
            cuts.push_back(at);
        EXPECT_EQ(readInPieces(*reply, cuts, false, 1024).progress, Progress::failed);
    }
}

TEST(HttpReplyReader, ABodyInOneByteChunksSentAByteAtATimeArrivesWhole)
{
    std::string body;
    // The running alphabet makes a lost, doubled or swapped byte show up in the final comparison.
    for (int i = 0; i < 4000; ++i)
        body += static_cast<char>('a' + i % 26);
    std::string reply = chunkedHead;
    // Every body byte travels as 10, for example "1;n=a", a line end, "a" and a line end, so 4000
    // bytes become 40000 of chunks.
    for (const char c : body)
        reply += std::string("1;n=") + c + "\r\n" + c + "\r\n";
    reply += "0\r\nX-Trailer: done\r\n\r\n";
    // The reply is captured by copy, so the handler does not depend on the local string.
    qvtest::StandInHttpServer server(0, [reply](int fd, const std::string&, qvtest::StandInHttpServer& s) {
        for (std::size_t i = 0; i < reply.size() && ! s.stopping(); ++i)
            if (! qvtest::StandInHttpServer::sendAll(fd, reply.substr(i, 1)))
                return;
        // Holds the connection open after the last byte until the client closes it, so the client
        // must recognise the end from the last chunk and not from a close.
        while (! s.stopping() && ! qvtest::StandInHttpServer::peerHasClosed(fd))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    LoopbackHttp::Limits limits;
    limits.totalTimeoutMs = limits.readTimeoutMs = 60000;  // a hang guard
    const auto answer = LoopbackHttp::exchange(LoopbackHttp::loopback(server.port()), "127.0.0.1", "GET", "/", {}, {}, limits, {});
    EXPECT_TRUE(answer.connected);
    // Stops here if the exchange did not complete, as its status and body would then add only
    // noise.
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, body);
}
