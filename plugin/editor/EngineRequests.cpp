/*
 * Talks HTTP to the engine on the local machine and returns the reply body as text. Both calls go
 * through readBounded, which limits the total time and the size of a reply. They block until the
 * reply ends, so the editor runs them on its request pool. Failures and exceptions come back as an
 * empty string, which callers must treat as "no answer".
 */
#include "editor/EngineRequests.h"

namespace EngineRequests
{
namespace
{
juce::String readBounded(const juce::URL& url, juce::URL::ParameterHandling handling, const juce::String& headers)
{
    // One deadline spans connecting and all reads; it is tested before each chunk, so a reply that
    // trickles in cannot go on indefinitely.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + totalTimeoutMs;
    const auto options = juce::URL::InputStreamOptions(handling)
                             .withConnectionTimeoutMs(connectTimeoutMs)
                             .withNumRedirectsToFollow(5)
                             .withExtraHeaders(headers);
    auto stream = url.createInputStream(options);
    if (stream == nullptr)
        return {};

    juce::MemoryOutputStream body;
    char chunk[8192];
    while (! stream->isExhausted())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return {};
        const int got = stream->read(chunk, static_cast<int>(sizeof(chunk)));
        if (got <= 0)
            break;
        // Tested before the chunk is added, so body never exceeds maxReplyBytes; a reply that is
        // too large is dropped whole, not cut short.
        if (body.getDataSize() + static_cast<std::size_t>(got) > maxReplyBytes)
            return {};
        body.write(chunk, static_cast<std::size_t>(got));
    }
    return body.toUTF8();
}
} // namespace

juce::URL engineUrl(const juce::String& path)
{
    // This enginePort is not the editor's member of that name, so a port stored from a status
    // reply does not redirect requests.
    return juce::URL("http://127.0.0.1:" + juce::String(enginePort) + path);
}

juce::String readEngineResponse(const juce::URL& url)
{
    try
    {
        return readBounded(url, juce::URL::ParameterHandling::inAddress, {});
    }
    catch (...)
    {
        return {};
    }
}

juce::String postEngineJson(const juce::URL& url, const juce::String& body)
{
    try
    {
        return readBounded(url.withPOSTData(body), juce::URL::ParameterHandling::inPostData,
                           "Content-Type: application/json");
    }
    catch (...)
    {
        return {};
    }
}
} // namespace EngineRequests
