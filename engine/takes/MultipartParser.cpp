/*
 * Splits a multipart body that arrives in pieces. parse() runs a state machine over the caller's
 * buffer: it drops the preamble, then alternates between delimiter, header block and content until
 * the closing delimiter. startPart() turns a header block into the part description for the header
 * callback, and content goes to the other callback as pointers into the buffer. Only the state and
 * the start flag carry over between calls, so bytes reported as unused must be presented again,
 * followed by the new ones.
 */
#include "takes/MultipartParser.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace
{
size_t find(const char* data, size_t size, std::string_view needle)
{
    const void* at = ::memmem(data, size, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - data);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

/** Header parameters after the first value: `; key=token` or `; key="quoted \" text"`. */
template <typename Visit>
void forEachParameter(std::string_view value, Visit visit)
{
    // Whatever precedes the first ';' is the main value and is not visited. From here on, i rests
    // on a ';' at the top of each round, or is npos when nothing is left.
    size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size())
    {
        ++i;
        while (i < value.size() && isBlank(value[i]))
            ++i;
        const size_t keyEnd = value.find_first_of("=;", i);
        // A parameter without '=' is skipped without a visit.
        if (keyEnd == std::string_view::npos || value[keyEnd] == ';')
        {
            i = keyEnd;
            continue;
        }
        const std::string_view key = trim(value.substr(i, keyEnd - i));
        i = keyEnd + 1;
        while (i < value.size() && isBlank(value[i]))
            ++i;
        std::string text;
        if (i < value.size() && value[i] == '"')
        {
            // Inside quotes a ';' is ordinary text and a backslash yields the character after it,
            // so "a;\"b" gives a;"b. A missing closing quote takes the rest of the value.
            for (++i; i < value.size() && value[i] != '"'; ++i)
            {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                text.push_back(value[i]);
            }
            i = value.find(';', i);
        }
        else
        {
            const size_t stop = value.find(';', i);
            text = std::string(trim(value.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i)));
            i = stop;
        }
        visit(key, std::move(text));
    }
}
} // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType)
{
    std::optional<std::string> boundary;
    forEachParameter(contentType, [&](std::string_view key, std::string text) {
        // The first boundary parameter wins; later ones are ignored.
        if (!boundary && equalsIgnoringCase(key, "boundary"))
            boundary = std::move(text);
    });
    if (!boundary || boundary->empty() || boundary->size() > MultipartParser::kMaxBoundary)
        return std::nullopt;
    return boundary;
}

MultipartParser::MultipartParser(std::string boundary, PartHeader header, PartContent content)
    : dashBoundary("--" + boundary), delimiter("\r\n--" + boundary), onHeader(std::move(header)),
      onContent(std::move(content))
{
}

// Reads the header lines one by one, skipping those without a colon, and passes on the header
// callback's answer; false makes parse() fail. A part without a usable Content-Disposition is
// still announced, with an empty name.
bool MultipartParser::startPart(std::string_view block)
{
    httplib::MultipartFormData part;
    while (!block.empty())
    {
        const size_t eol = block.find("\r\n");
        const std::string_view line = block.substr(0, eol);
        block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Type"))
            part.content_type = std::string(value);
        else if (equalsIgnoringCase(name, "Content-Disposition")
                 && equalsIgnoringCase(trim(value.substr(0, value.find(';'))), "form-data"))
        {
            forEachParameter(value, [&](std::string_view key, std::string text) {
                if (equalsIgnoringCase(key, "name"))
                    part.name = std::move(text);
                else if (equalsIgnoringCase(key, "filename"))
                    part.filename = std::move(text);
            });
        }
    }
    return onHeader(part);
}

// Each round handles one state on the bytes not yet used and returns when it needs more input.
// fail() returns 0, so `used + fail()` marks the parser failed and still reports the bytes
// consumed so far.
size_t MultipartParser::parse(const char* data, size_t size, bool last)
{
    size_t used = 0;
    for (;;)
    {
        const char* p = data + used;
        const size_t n = size - used;
        switch (state)
        {
            case State::Preamble:
            {
                if (atStart)
                {
                    // The first delimiter may open the body without the line break before it.
                    if (n < dashBoundary.size())
                        return last ? used + fail() : used;
                    // Cleared only once enough bytes were there to compare, so the check is made a
                    // single time; after it, a delimiter needs its leading line break.
                    atStart = false;
                    if (std::memcmp(p, dashBoundary.data(), dashBoundary.size()) == 0)
                    {
                        used += dashBoundary.size();
                        state = State::AfterDelimiter;
                        continue;
                    }
                }
                [[fallthrough]]; // the preamble is read as content that is dropped
            }

            case State::Content:
            {
                const bool deliver = state == State::Content;
                const size_t at = find(p, n, delimiter);
                if (at != std::string_view::npos)
                {
                    // A delimiter right at the start means there is nothing to deliver, so an
                    // empty part gets a header call but no content call.
                    if (deliver && at > 0 && !onContent(p, at))
                        return used + fail();
                    used += at + delimiter.size();
                    state = State::AfterDelimiter;
                    continue;
                }
                // The body ended without a delimiter, so the part, or the preamble, was cut short.
                if (last)
                    return used + fail();
                // Keep back what could be the start of a delimiter cut by the end of the input.
                const size_t keep = delimiter.size() - 1;
                // With the boundary "abc" the delimiter has 7 bytes and 6 are kept back: of 10
                // bytes without a match, 4 are delivered and reported as used.
                if (n <= keep)
                    return used;
                if (deliver && !onContent(p, n - keep))
                    return used + fail();
                return used + (n - keep);
            }

            case State::AfterDelimiter:
            {
                // Two dashes directly after the delimiter close the body. A lone '-' at the end of
                // the input falls through to the length check below, which waits for more.
                if (n >= 2 && p[0] == '-' && p[1] == '-')
                {
                    state = State::Done;
                    return used + 2;
                }
                size_t i = 0;
                while (i < n && i <= kMaxBoundary && isBlank(p[i]))
                    ++i; // transport padding
                // The cap keeps endless padding from making the caller hold ever more input.
                if (i > kMaxBoundary)
                    return used + fail();
                if (n < i + 2)
                    return last ? used + fail() : used;
                if (p[i] != '\r' || p[i + 1] != '\n')
                    return used + fail();
                used += i + 2;
                state = State::Headers;
                continue;
            }

            case State::Headers:
            {
                if (n < 2)
                    return last ? used + fail() : used;
                std::string_view block;
                if (p[0] == '\r' && p[1] == '\n')
                    used += 2; // no headers at all
                else
                {
                    // The blank line must end within the first kMaxPartHeaders bytes. Until that
                    // many have arrived a miss only means waiting; after that it is a failure.
                    const size_t at = find(p, std::min(n, kMaxPartHeaders), "\r\n\r\n");
                    if (at == std::string_view::npos)
                        return n >= kMaxPartHeaders || last ? used + fail() : used;
                    // Two of the four bytes found stay in the block, so its last header line keeps
                    // its line break; all four are used up.
                    block = std::string_view(p, at + 2);
                    used += at + 4;
                }
                if (!startPart(block))
                    return used + fail();
                state = State::Content;
                continue;
            }

            // Both states are final: later calls use nothing.
            case State::Done:
            case State::Failed:
                return used;
        }
    }
}
