// The streaming multipart parser: boundaries from Content-Type values, and a body cut at every
// byte into two pieces parsing exactly as the whole body does.

#include "takes/MultipartParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The parameter name is matched whole and in either letter case, so xboundary is not taken. Inside
// quotes a semicolon is kept and a backslash gives the next character as it is. An empty boundary
// yields nullopt, just like a missing one.
TEST(MultipartBoundary, FromContentTypeValues)
{
    const std::string longest(MultipartParser::kMaxBoundary, 'b');
    const struct
    {
        const char* value;
        std::optional<std::string> boundary;
    } cases[] = {
        { "multipart/form-data; boundary=abc", "abc" },
        { "multipart/form-data;boundary=abc;charset=utf-8", "abc" },
        { "multipart/form-data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c" },
        { "multipart/form-data; boundary=\"a\\\"b\"", "a\"b" },
        { "multipart/form-data; boundary = abc ", "abc" },
        { "multipart/form-data", std::nullopt },
        { "multipart/form-data; boundary=", std::nullopt },
        { "multipart/form-data; boundary=\"\"", std::nullopt },
        { "multipart/form-data; xboundary=abc", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.boundary, multipartBoundary(c.value)) << c.value;
    EXPECT_EQ(longest, multipartBoundary("multipart/form-data; boundary=" + longest));
    // One byte over kMaxBoundary is refused, not cut to length: a shortened boundary would no
    // longer be the sender's.
    EXPECT_EQ(std::nullopt, multipartBoundary("multipart/form-data; boundary=" + longest + "b"));
}

namespace
{
struct Parsed
{
    std::vector<std::string> parts; // "name|filename|type=content"
    bool done = false;
    bool failed = false;
};

/** Parses the body in the given pieces, giving unused bytes back with the next piece. */
Parsed parseInPieces(const std::string& body, const std::vector<size_t>& cuts)
{
    Parsed out;
    // The first callback opens an entry for a part and the second appends to the last entry. This
    // relies on a part's headers being reported before its content, as back() needs a vector that
    // is not empty.
    MultipartParser parser(
        "bnd",
        [&out](const httplib::MultipartFormData& h) {
            out.parts.push_back(h.name + "|" + h.filename + "|" + h.content_type + "=");
            return true;
        },
        [&out](const char* data, size_t size) {
            out.parts.back().append(data, size);
            return true;
        });
    std::string window;
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i)
    {
        const size_t to = i < cuts.size() ? cuts[i] : body.size();
        window += body.substr(from, to - from);
        from = to;
        // With a cut at body.size() the first piece is already the last and an empty one follows,
        // so parse() is called again after the end and done() has to stay true.
        const bool last = to == body.size();
        for (;;)
        {
            // Bytes that parse() leaves unused stay at the front of window and are given again
            // with the next piece. Before the last piece it is called until it uses nothing; with
            // the last it gets a single call per piece.
            const size_t used = parser.parse(window.data(), window.size(), last);
            window.erase(0, used);
            if (!last || used == 0 || parser.done() || parser.failed())
                break;
        }
    }
    out.done = parser.done();
    out.failed = parser.failed();
    return out;
}
} // namespace

// The contents hold near misses of the delimiter, such as a line with --bn, which must come
// through as content wherever the cut falls. The CRLF before a real delimiter belongs to the
// delimiter, so the audio part, sent with two at its end, keeps one. Preamble and epilogue are
// dropped, and a part without headers still counts.
TEST(MultipartParser, EveryCutParsesAsTheWholeBody)
{
    const std::string body = "preamble\r\n--bnd \t\r\n"
                             "content-disposition: form-data; name=metadata\r\nContent-Type: application/json\r\n\r\n"
                             "{\"a\":1}\r\n--bn\r\n--bnd\r\n"
                             "Content-Disposition: form-data; name=\"audio\"; filename=\"t \\\"1\\\".wav\"\r\n\r\n"
                             "RIFF\r\n-\r\n--\r\n--b\r\n\r\n--bnd\r\n\r\nno headers\r\n--bnd--\r\nepilogue";
    const Parsed whole = parseInPieces(body, {});
    ASSERT_TRUE(whole.done);
    const std::vector<std::string> expected = {
        "metadata||application/json={\"a\":1}\r\n--bn",
        "audio|t \"1\".wav|=RIFF\r\n-\r\n--\r\n--b\r\n",
        "||=no headers",
    };
    EXPECT_EQ(expected, whole.parts);
    // Runs up to and including body.size(), so an empty first piece and an empty second piece are
    // tried too.
    for (size_t cut = 0; cut <= body.size(); ++cut)
    {
        const Parsed split = parseInPieces(body, { cut });
        EXPECT_TRUE(split.done) << cut;
        EXPECT_EQ(expected, split.parts) << cut;
    }
}

// The whole body comes as one last piece, so nothing more can arrive and the parser has to report
// failed(), not merely stay short of done().
TEST(MultipartParser, MalformedBodiesFail)
{
    const std::string part = "--bnd\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    const std::string cases[] = {
        "",                                               // nothing at all
        part,                                             // no closing delimiter
        part + "--bnd",                                   // cut after the last delimiter
        "--bndx\r\n\r\nx\r\n--bnd--",                     // not our delimiter after all
        "--bnd\r\nContent-Type: a\r\n",                   // headers never end
        "--bnd\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--bnd--", // headers too long
        "--bnd" + std::string(300, ' ') + "\r\n\r\nx\r\n--bnd--",           // endless padding
    };
    for (const std::string& body : cases)
    {
        const Parsed parsed = parseInPieces(body, {});
        EXPECT_FALSE(parsed.done) << body.substr(0, 40);
        EXPECT_TRUE(parsed.failed) << body.substr(0, 40);
    }
}

TEST(MultipartParser, ACallbackSayingNoStopsTheParse)
{
    // The first content call raises this to 1, and 1 < 1 is false, so the parse is refused there.
    // The second part's content is not delivered, and a later parse() uses 0 bytes because the
    // failure stays.
    int contents = 0;
    MultipartParser parser(
        "bnd", [](const httplib::MultipartFormData&) { return true; },
        [&contents](const char*, size_t) { return ++contents < 1; });
    const std::string body = "--bnd\r\n\r\nabc\r\n--bnd\r\n\r\ndef\r\n--bnd--";
    parser.parse(body.data(), body.size(), true);
    EXPECT_TRUE(parser.failed());
    EXPECT_EQ(1, contents);
    EXPECT_EQ(0u, parser.parse(body.data(), body.size(), true));
}
