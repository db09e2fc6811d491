/*
 * Gathers raw bytes in data and turns them into a status and a decoded body. Both take and closed
 * hand over to advance, which first needs findHead to locate the blank line and parseHead to pick
 * the framing, then decodes chunks, waits for a stated length or waits for the connection to end.
 * Positions kept between calls let each step resume where it stopped. Once state leaves more, it
 * no longer changes and further input is ignored.
 */
#include "enginelink/HttpReplyReader.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace
{
/** ASCII lower case; every other byte stays as it is. */
std::string lowerAscii(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool allDigits(const std::string& text)
{
    return ! text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

constexpr unsigned long long largestChunk = 1ull << 40;
} // namespace

HttpReplyReader::HttpReplyReader(std::size_t maxBodyBytes) : maxBody(maxBodyBytes) {}

HttpReplyReader::Progress HttpReplyReader::take(const char* bytes, std::size_t size)
{
    if (state != Progress::more)
        return state;
    data.append(bytes, size);
    // Counts raw bytes, framing included; the limits on the body alone are tested in advance and
    // decodeChunks.
    if (data.size() > maxBody + framingAllowance)
        return state = Progress::failed;
    return state = advance(false);
}

HttpReplyReader::Progress HttpReplyReader::closed()
{
    if (state != Progress::more)
        return state;
    return state = advance(true);
}

HttpReplyReader::Progress HttpReplyReader::advance(bool peerClosed)
{
    if (! haveHead)
    {
        if (! findHead())
            return peerClosed || data.size() > framingAllowance ? Progress::failed : Progress::more;
        if (contentLength > static_cast<long long>(maxBody))
            return Progress::failed;
    }

    const std::size_t received = data.size() - bodyStart;
    // Chunked framing wins when the head also gave a Content-Length, though a length above maxBody
    // has already failed the reply.
    if (chunked)
    {
        const Progress chunks = decodeChunks();
        if (chunks != Progress::more)
            return chunks;
    }
    else if (contentLength >= 0)
    {
        // Bytes beyond the stated length are left out: with length 5 and 8 bytes received, the
        // body is the first 5.
        if (received >= static_cast<std::size_t>(contentLength))
        {
            decoded = data.substr(bodyStart, static_cast<std::size_t>(contentLength));
            return Progress::complete;
        }
    }
    else if (peerClosed)
    {
        // The bound in take lets framingAllowance bytes more than maxBody through, so the body
        // needs its own test here.
        if (received > maxBody)
            return Progress::failed;
        decoded = data.substr(bodyStart);
        return Progress::complete;
    }
    return peerClosed ? Progress::failed : Progress::more;
}

bool HttpReplyReader::findHead()
{
    // An end that began in the bytes already searched has up to three of its bytes there.
    const std::size_t from = headSearchedTo >= 3 ? headSearchedTo - 3 : 0;
    const auto end = data.find("\r\n\r\n", from);
    if (end == std::string::npos)
    {
        headSearchedTo = data.size();
        return false;
    }
    parseHead(end);
    return true;
}

/** The head is taken as bytes: the fields it looks at are ASCII, and whatever else a server
    sends there (any byte at all) never becomes text. */
void HttpReplyReader::parseHead(std::size_t end)
{
    haveHead = true;
    bodyStart = end + 4;
    chunkAt = lineSearchedTo = bodyStart;

    std::size_t at = 0;
    bool statusLine = true;
    // The four bytes found at end begin with the last header's own line end, so that line stops at
    // end, at becomes end + 2 and the loop finishes.
    while (at <= end)
    {
        auto lineEnd = data.find("\r\n", at);
        if (lineEnd == std::string::npos || lineEnd > end)
            lineEnd = end;
        const auto line = data.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (statusLine)
        {
            statusLine = false;
            // "HTTP/1.1 200 Reason": the digits after the first space.
            const auto space = line.find(' ');
            if (space != std::string::npos)
            {
                const auto code = line.substr(space + 1, 3);
                if (code.size() == 3 && allDigits(code))
                    statusCode = std::stoi(code);
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const auto name = lowerAscii(trimmed(line.substr(0, colon)));
        const auto value = trimmed(line.substr(colon + 1));
        // Eighteen digits always fit a long long; a longer value becomes the maximum, where
        // std::stoll could throw out of range.
        if (name == "content-length" && allDigits(value))
            contentLength = value.size() > 18 ? std::numeric_limits<long long>::max() : std::stoll(value);
        else if (name == "transfer-encoding" && lowerAscii(value).find("chunked") != std::string::npos)
            chunked = true;
    }
}

HttpReplyReader::Progress HttpReplyReader::decodeChunks()
{
    for (;;)
    {
        if (! inChunkData)
        {
            // A '\r' last time may be the first byte of the line's end.
            const std::size_t from = std::max(chunkAt, lineSearchedTo > 0 ? lineSearchedTo - 1 : 0);
            const auto lineEnd = data.find("\r\n", from);
            if (lineEnd == std::string::npos)
            {
                lineSearchedTo = data.size();
                // A trailing '\r' may belong to the line end, so it does not count: a 32-byte line
                // cut after its '\r' holds 33 bytes yet passes, as it would uncut.
                std::size_t line = data.size() - chunkAt;
                if (line > 0 && data.back() == '\r')
                    --line;
                return line > longestChunkLine ? Progress::failed : Progress::more;
            }
            if (lineEnd - chunkAt > longestChunkLine)
                return Progress::failed;
            // The hex size, and whatever follows it (extensions) up to the line's end.
            const auto sizeText = data.substr(chunkAt, lineEnd - chunkAt);
            char* parsedTo = nullptr;
            const unsigned long long size = std::strtoull(sizeText.c_str(), &parsedTo, 16);
            // strtoull leaves parsedTo at the start when it finds no number and returns the
            // largest value on overflow, which the bound refuses. The bound also keeps the sum of
            // chunkAt and chunkSize from wrapping where size_t has 64 bits.
            if (parsedTo == sizeText.c_str() || size > largestChunk)
                return Progress::failed;
            chunkAt = lineEnd + 2;
            if (size == 0)
                return Progress::complete;
            chunkSize = static_cast<std::size_t>(size);
            inChunkData = true;
        }
        // The chunk's data and the two bytes of its line end, taken once all have come.
        if (data.size() < chunkAt + chunkSize + 2)
            return Progress::more;
        decoded.append(data, chunkAt, chunkSize);
        if (decoded.size() > maxBody)
            return Progress::failed;
        // For "5\r\nhello\r\n0\r\n" chunkAt moves 3 past the size line, then 7 past the data and
        // its line end, to 10, where size 0 completes the reply.
        chunkAt += chunkSize + 2;
        lineSearchedTo = chunkAt;
        inChunkData = false;
    }
}
