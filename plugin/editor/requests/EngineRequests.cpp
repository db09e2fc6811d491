/*
 * Carries the editor's HTTP exchanges with the engine, from a juce::URL to decoded text. exchange
 * splits the URL into a socket address, a Host header and a path, hands them to LoopbackHttp with
 * shouldStop as the cancel check, and fills a Reply from the result. readEngineResponse and
 * postEngineJson keep just the body, so with them a failed exchange reads as an empty string.
 */
#include "editor/requests/EngineRequests.h"

#include "support/OutsideText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace EngineRequests
{
namespace
{
struct Target
{
    sockaddr_in address {};
    std::string hostHeader;
    std::string path;
};

/** "http://a.b.c.d[:port][/path?query]" only: nothing here resolves names. */
bool parseTarget(const juce::URL& url, Target& target)
{
    const auto text = url.toString(true);
    if (! text.startsWith("http://"))
        return false;
    const auto rest = text.substring(7);
    const int slash = rest.indexOfChar('/');
    const auto authority = slash < 0 ? rest : rest.substring(0, slash);
    target.path = (slash < 0 ? juce::String("/") : rest.substring(slash)).toStdString();
    const int colon = authority.lastIndexOfChar(':');
    const auto host = colon < 0 ? authority : authority.substring(0, colon);
    int port = 80;
    if (colon >= 0)
    {
        // At most five digits keeps getIntValue far from overflow; the range test then refuses 0
        // and, say, 70000.
        const auto portText = authority.substring(colon + 1);
        if (portText.isEmpty() || ! portText.containsOnly("0123456789") || portText.length() > 5)
            return false;
        port = portText.getIntValue();
        if (port < 1 || port > 65535)
            return false;
    }
    target.address.sin_family = AF_INET;
    target.address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.toRawUTF8(), &target.address.sin_addr) != 1)
        return false;
    target.hostHeader = authority.toStdString();
    // A space or line break in the path would end the request target early and let the rest pass
    // as further request text.
    return target.path.find_first_of("\r\n ") == std::string::npos;
}
} // namespace

bool shouldStop()
{
    // A pool job can be told to exit while its thread lives on, so the job is asked as well as the
    // thread.
    if (auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob())
        if (job->shouldExit())
            return true;
    return juce::Thread::currentThreadShouldExit();
}

juce::URL engineUrl(const juce::String& path)
{
    return juce::URL("http://127.0.0.1:" + juce::String(enginePort) + path);
}

Reply exchange(const juce::String& method, const juce::URL& url, const juce::String& body, const juce::String& contentType,
               const Limits& limits)
{
    Reply reply;
    try
    {
        Target target;
        if (! parseTarget(url, target))
            return reply;
        const auto done = LoopbackHttp::exchange(target.address, target.hostHeader, method.toStdString(), target.path,
                                                 body.toStdString(), contentType.toStdString(), limits,
                                                 [] { return shouldStop(); });
        // Set even when the body is refused below, so a caller can tell an unreachable engine from
        // an unusable reply.
        reply.connected = done.connected;
        // A body that is not well-formed UTF-8 is no usable reply.
        if (done.complete && OutsideText::isValidUtf8(done.body.data(), done.body.size()))
        {
            reply.complete = true;
            reply.status = done.status;
            reply.body = OutsideText::fromUtf8(done.body);
        }
        return reply;
    }
    catch (...)
    {
        return {};
    }
}

juce::String readEngineResponse(const juce::URL& url)
{
    return exchange("GET", url).body;
}

juce::String postEngineJson(const juce::URL& url, const juce::String& body)
{
    return exchange("POST", url, body, "application/json").body;
}
} // namespace EngineRequests
