#pragma once

#include <cstddef>
#include <string>

/** An HTTP/1.1 reply read as its bytes arrive, in whatever pieces: the head once its end has
    come, then a body framed by a length, by chunks or by the end of the connection. Each
    byte is looked at once: the search for the head's end and the chunk decoding go on where
    the last piece left them, so a reply costs the same whether it comes whole or a byte at
    a time, and what it comes to never depends on where it was cut.

    Within bounds: a head (or the bytes before its end) longer than framingAllowance, a
    reply longer than maxBodyBytes plus that allowance, a Content-Length or a decoded body
    beyond maxBodyBytes, a chunk size that is no hex number or beyond 2^40, and a chunk
    size line longer than longestChunkLine bytes (extensions included) make it fail. The
    last chunk ends the reply; trailers are not waited for.

    It uses nothing but the heap: no static object and no library state (see LoopbackHttp). */
class HttpReplyReader
{
public:
    /** Room for the status line, the headers and chunk framing beyond the body limit. */
    static constexpr std::size_t framingAllowance = 64 * 1024;
    /** The longest chunk size line, its extensions included and its line end left out. */
    static constexpr std::size_t longestChunkLine = 32;

    enum class Progress
    {
        more,     // not complete yet
        complete, // status() and body() hold the reply
        failed    // no reply: malformed, beyond the bounds, or cut short
    };

    explicit HttpReplyReader(std::size_t maxBodyBytes);

    /** The next bytes received. Once complete or failed, nothing more is read. */
    Progress take(const char* bytes, std::size_t size);

    /** The peer ended the connection: a body read to the end is complete, anything else
        not complete fails. */
    Progress closed();

    Progress progress() const { return state; }
    /** The HTTP status of a complete reply (0 when its status line had none). */
    int status() const { return statusCode; }
    /** The body of a complete reply, as the bytes sent (decoded from its chunks). */
    std::string& body() { return decoded; }

private:
    Progress advance(bool peerClosed);
    bool findHead();
    void parseHead(std::size_t end);
    Progress decodeChunks();

    std::size_t maxBody;
    Progress state = Progress::more;
    std::string data; // every byte received
    std::string decoded;

    // The head.
    bool haveHead = false;
    std::size_t headSearchedTo = 0; // no head end starts before this
    std::size_t bodyStart = 0;
    int statusCode = 0;
    long long contentLength = -1;
    bool chunked = false;

    // The chunks: the next size line (or the data of the chunk it announced) starts at
    // chunkAt; the search for that line's end has looked at everything before lineSearchedTo.
    std::size_t chunkAt = 0;
    std::size_t lineSearchedTo = 0;
    bool inChunkData = false;
    std::size_t chunkSize = 0;
};
