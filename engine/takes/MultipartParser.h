#pragma once

// A streaming multipart/form-data parser (RFC 7578 over RFC 2046). It is given the body as it
// arrives and hands each part's headers and content to callbacks, copying nothing of the content.

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

/** The boundary parameter of a multipart Content-Type value, unquoted; nothing when it is
    missing, empty or longer than the parser takes. */
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartParser
{
public:
    using PartHeader = std::function<bool(const httplib::MultipartFormData&)>;
    using PartContent = std::function<bool(const char*, size_t)>;

    static constexpr size_t kMaxBoundary = 200;
    static constexpr size_t kMaxPartHeaders = 16 * 1024; // one part's header block, blank line included
    /** The most input the parser can need at once before it uses any of it. */
    static constexpr size_t kMaxLookahead = kMaxPartHeaders + kMaxBoundary + 8;

    MultipartParser(std::string boundary, PartHeader onHeader, PartContent onContent);

    /** Parses what it can of `data`, `last` when the body ends with it. Returns how many bytes
        it used; the caller gives the unused rest again with more input. Once the parser has
        failed, or a callback has returned false, it uses nothing more. */
    size_t parse(const char* data, size_t size, bool last);

    /** The closing delimiter was seen (what follows it is the body's epilogue). */
    bool done() const { return state == State::Done; }
    bool failed() const { return state == State::Failed; }

private:
    enum class State
    {
        Preamble,
        AfterDelimiter,
        Headers,
        Content,
        Done,
        Failed
    };

    size_t fail()
    {
        state = State::Failed;
        return 0;
    }
    bool startPart(std::string_view headerBlock);

    std::string dashBoundary;      // "--" boundary
    std::string delimiter;         // CRLF "--" boundary
    PartHeader onHeader;
    PartContent onContent;
    State state = State::Preamble;
    bool atStart = true;
};
