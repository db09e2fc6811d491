// The streaming multipart parser given one body whole and the same body in pieces of sizes
// chosen by the input: both must agree on the parts, their content and the outcome, and the
// parser must always make progress on a window as large as it may ever need.

#include "takes/MultipartParser.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
struct Outcome
{
    std::vector<std::string> headers;  // name, filename and type of each part
    std::vector<std::string> contents; // content of each part
    bool done = false;
    bool failed = false;
};

MultipartParser makeParser(Outcome& out)
{
    return MultipartParser(
        "qvfuzz",
        [&out](const httplib::MultipartFormData& part) {
            out.headers.push_back(part.name + '\0' + part.filename + '\0' + part.content_type);
            out.contents.emplace_back();
            return true;
        },
        [&out](const char* data, size_t size) {
            if (out.contents.empty() || size == 0)
                std::abort(); // content outside a part, or an empty piece
            out.contents.back().append(data, size);
            return true;
        });
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

    Outcome whole;
    {
        MultipartParser parser = makeParser(whole);
        size_t at = 0;
        while (at < body.size() && !parser.done() && !parser.failed())
        {
            const size_t used = parser.parse(body.data() + at, body.size() - at, true);
            check(used <= body.size() - at);
            if (used == 0 && !parser.done())
                break;
            at += used;
        }
        whole.done = parser.done();
        whole.failed = parser.failed() || !parser.done();
    }

    Outcome pieces;
    {
        MultipartParser parser = makeParser(pieces);
        std::string window;
        size_t next = 0;
        while (!parser.done() && !parser.failed())
        {
            seed = seed * 1664525u + 1013904223u;
            const size_t more = 1 + (seed >> 16) % 9000;
            const size_t take = std::min(more, body.size() - next);
            window.append(body, next, take);
            next += take;
            const bool last = next == body.size();
            const size_t used = parser.parse(window.data(), window.size(), last);
            check(used <= window.size());
            if (!parser.done() && !parser.failed() && window.size() >= MultipartParser::kMaxLookahead)
                check(used > 0);
            window.erase(0, used);
            if (last && (used == 0 || window.empty()) && !parser.done())
                break;
        }
        pieces.done = parser.done();
        pieces.failed = parser.failed() || !parser.done();
    }

    check(whole.done == pieces.done);
    check(whole.headers == pieces.headers);
    if (whole.done)
        check(whole.contents == pieces.contents);
    return 0;
}
