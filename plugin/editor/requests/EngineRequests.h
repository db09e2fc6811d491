#pragma once

#include "enginelink/LoopbackHttp.h"

#include <juce_core/juce_core.h>

#include <cstddef>

/** The editor's requests to the engine: plain HTTP to 127.0.0.1:8080, run on the
    editor's request pool, never on the message thread. Each one is bounded in time and
    in reply size, so a stuck or flooding engine cannot hold a pool thread for long, and
    each one gives up within cancelCheckMs once its pool job or thread is asked to stop,
    so closing the editor never waits on the network. */
namespace EngineRequests
{
/** Requests always go to this port; the port an engine reply reports is only shown. */
constexpr int enginePort = 8080;
constexpr int connectTimeoutMs = 1000;
/** The most a whole request may take, connection and reply together. */
constexpr int totalTimeoutMs = 3000;
/** A longer reply is treated as no reply. */
constexpr std::size_t maxReplyBytes = 1u << 20;
/** How often a waiting request looks whether it should stop. */
constexpr int cancelCheckMs = 20;

/** "http://127.0.0.1:8080" followed by path (which starts with '/'). */
juce::URL engineUrl(const juce::String& path);

/** GETs url and returns the whole body as text; empty when no connection could be made,
    when the reply is larger than maxReplyBytes, when it does not arrive in time or when it
    is not well-formed UTF-8. The HTTP status is not looked at. Never throws. */
juce::String readEngineResponse(const juce::URL& url);

/** POSTs body with "Content-Type: application/json" and returns the reply as
    readEngineResponse does. */
juce::String postEngineJson(const juce::URL& url, const juce::String& body);

/** The bounds of one exchange (the defaults above; tests shorten them). */
using Limits = LoopbackHttp::Limits;
static_assert(Limits {}.connectTimeoutMs == connectTimeoutMs && Limits {}.totalTimeoutMs == totalTimeoutMs
              && Limits {}.maxReplyBytes == maxReplyBytes);

/** What one exchange came to. */
struct Reply
{
    /** A connection was made and the request was sent. */
    bool connected = false;
    /** The whole reply arrived within the limits and its body is well-formed UTF-8; body
        holds it. */
    bool complete = false;
    /** The HTTP status of a complete reply. */
    int status = 0;
    juce::String body;
};

/** One exchange with a server on an IPv4 address given as digits ("http://a.b.c.d:port/path"):
    method, the URL's path and query, and for a non-empty body a Content-Length and the
    given content type. Never throws; a URL of any other form connects nowhere. */
Reply exchange(const juce::String& method, const juce::URL& url, const juce::String& body = {},
               const juce::String& contentType = {}, const Limits& limits = {});

/** True when the calling pool job, or the calling thread, has been asked to stop. */
bool shouldStop();
}
