#pragma once

// Request bodies are taken only as they are sent. The HTTP library inflates a body whose
// Content-Encoding names gzip, deflate or brotli before any route reads it, with no bound on
// what comes out: a few hundred bytes can inflate to gigabytes, past every size check, which
// only sees the bytes as sent. No client of the engine compresses a request, so any coding but
// "identity" is refused before a byte of the body is read.

#include <string>
#include <vector>

namespace content_coding
{
/** Whether the values of a request's Content-Encoding lines, as sent, leave its body as it is:
    no line at all, or lines that each list nothing but "identity" (letter case ignored,
    white space around the commas allowed). An empty value or an empty list element is not
    "identity". */
bool leavesBodyAsSent(const std::vector<std::string>& values);

/** The plain-text body of the refusal (status 415). */
inline constexpr const char* kRefusalText = "Compressed request bodies are not accepted";
} // namespace content_coding
