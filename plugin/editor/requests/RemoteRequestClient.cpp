#include "editor/requests/RemoteRequestClient.h"

#include "enginelink/EngineReply.h"
#include "editor/requests/EngineRequests.h"

#include <optional>

namespace
{
std::optional<nlohmann::json> exchange(const RemoteRequestClient::Limits& limits, const std::string& operation,
                                       const std::string& body)
{
    // The editor's own request helper: a fresh connection, the time-outs and the size
    // limit of this client, and it gives up within a few tens of milliseconds once the
    // page's pool asks its job to stop (closing the editor never waits on the engine).
    EngineRequests::Limits bounds;
    bounds.connectTimeoutMs = limits.connectTimeoutMs;
    bounds.writeTimeoutMs = limits.writeTimeoutMs;
    bounds.readTimeoutMs = limits.readTimeoutMs;
    bounds.totalTimeoutMs = limits.deadlineMs;
    bounds.maxReplyBytes = limits.maxReplyBytes;

    const juce::URL url("http://" + juce::String(limits.host) + ":" + juce::String(limits.port) + "/api/v1/remote/"
                        + juce::String(operation));
    const bool isStatus = operation == "status";
    const auto reply = isStatus ? EngineRequests::exchange("GET", url, {}, {}, bounds)
                                : EngineRequests::exchange("POST", url, juce::String::fromUTF8(body.data(), static_cast<int>(body.size())),
                                                           "application/json", bounds);
    if (! reply.complete)
        return std::nullopt;

    auto document = EngineReply::parse(reply.body.toStdString());
    if (document.is_discarded())
        return std::nullopt;
    if (reply.status != 200)
    {
        if (document.is_null())
            document = nlohmann::json::object();
        if (! document.is_object())
            return std::nullopt;
        document["ok"] = false;
        return document;
    }
    // A 200 reply is a status document: anything but an object is no usable reply.
    if (! document.is_object())
        return std::nullopt;
    return document;
}
} // namespace

RemoteRequestClient::RemoteRequestClient(Limits l) : limits(std::move(l)) {}

nlohmann::json RemoteRequestClient::unavailable()
{
    return { { "ok", false }, { "error", unavailableText } };
}

nlohmann::json RemoteRequestClient::run(const std::string& operation, const std::string& body) const
{
    try
    {
        if (auto document = exchange(limits, operation, body))
            return std::move(*document);
    }
    catch (...)
    {
    }
    return unavailable();
}
