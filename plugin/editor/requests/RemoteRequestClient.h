#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

/** One Remote Session request to the engine's "/api/v1/remote/<operation>" route over a
    fresh connection, as the Remote Session page's pool thread runs it.

    Every request is bounded: 1 s to connect, 2 s per send and 3 s per receive, an overall
    deadline for the whole exchange (so an engine that trickles its reply cannot hold the
    thread for longer), and a reply size limit enforced while the reply arrives. Run as a
    pool job (or on a juce::Thread), it also stops within a few tens of milliseconds once
    the job or thread is asked to exit, so the page's destruction never waits for the
    engine. Whatever fails, the result is a document the page can apply. */
class RemoteRequestClient
{
public:
    struct Limits
    {
        std::string host = "127.0.0.1";
        int port = 8080;
        int connectTimeoutMs = 1000;
        int writeTimeoutMs = 2000;
        int readTimeoutMs = 3000;
        /** The whole request, from connecting to the last byte of the reply. */
        int deadlineMs = 6000;
        std::size_t maxReplyBytes = 65536;
    };

    /** The text of the result when the engine could not be asked or gave no usable reply. */
    static constexpr const char* unavailableText =
        "Remote-capable engine unavailable. Load the updated plugin/helper and retry.";

    RemoteRequestClient() : RemoteRequestClient(Limits {}) {}
    explicit RemoteRequestClient(Limits limits);

    /** Sends the operation ("status" as GET, any other as POST with body as JSON) and
        returns the result: the reply's JSON object, with "ok" set to false when the HTTP
        status is not 200; {"ok":false,"error":unavailableText} when there was no reply in
        time, the reply was too large, or it was not a JSON object. Never throws. */
    nlohmann::json run(const std::string& operation, const std::string& body) const;

    /** {"ok":false,"error":unavailableText}. */
    static nlohmann::json unavailable();

    const Limits limits;
};
