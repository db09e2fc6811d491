/*
 * Sends one remote operation to the engine over HTTP and turns every outcome into a JSON object.
 * run() calls exchange(), which builds a client and a request for that call alone, collects the
 * body under a size limit and gives up at a deadline kept by a watcher thread. A failed exchange
 * comes back as an empty optional, and run() puts the unavailable() document in its place.
 */
#include "editor/RemoteRequestClient.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
/** Stops a client's exchange once a deadline has passed; the exchange then fails. */
class DeadlineGuard
{
public:
    DeadlineGuard(httplib::Client& client, int deadlineMs)
        : watcher([this, &client, deadlineMs] {
              std::unique_lock<std::mutex> hold(lock);
              if (wake.wait_for(hold, std::chrono::milliseconds(deadlineMs), [this] { return finished; }))
                  return;
              expired = true;
              // A stop that lands before the socket exists stops nothing: repeat until the
              // exchange has ended.
              do
                  client.stop();
              while (! wake.wait_for(hold, std::chrono::milliseconds(50), [this] { return finished; }));
          })
    {
    }

    ~DeadlineGuard()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            finished = true;
        }
        wake.notify_all();
        watcher.join();
    }

    bool hasExpired()
    {
        std::lock_guard<std::mutex> hold(lock);
        return expired;
    }

    DeadlineGuard(const DeadlineGuard&) = delete;
    DeadlineGuard& operator=(const DeadlineGuard&) = delete;

private:
    std::mutex lock;
    std::condition_variable wake;
    bool finished = false;
    bool expired = false;
    // Declared last because the thread starts during construction and uses the mutex, the
    // condition and both flags at once, so they must be initialised before it.
    std::thread watcher;
};

std::optional<nlohmann::json> exchange(const RemoteRequestClient::Limits& limits, const std::string& operation,
                                       const std::string& body)
{
    httplib::Client client(limits.host, limits.port);
    client.set_connection_timeout(std::chrono::milliseconds(limits.connectTimeoutMs));
    client.set_write_timeout(std::chrono::milliseconds(limits.writeTimeoutMs));
    // This limits a single wait for data, so a reply that trickles in could take far longer; the
    // DeadlineGuard below bounds the whole exchange.
    client.set_read_timeout(std::chrono::milliseconds(limits.readTimeoutMs));
    client.set_keep_alive(false);
    client.set_follow_location(false);

    httplib::Request request;
    request.path = "/api/v1/remote/" + operation;
    if (operation == "status")
        request.method = "GET";
    else
    {
        request.method = "POST";
        request.body = body;
        request.set_header("Content-Type", "application/json");
    }

    std::string reply;
    bool tooLarge = false;
    request.response_handler = [&](const httplib::Response& response) {
        // A declared length over the limit is refused before any of the body is read.
        if (response.has_header("Content-Length"))
        {
            const auto declared = response.get_header_value("Content-Length");
            // Eighteen digits always fit stoull's range, so a longer value is refused without
            // converting it. The leading zero makes an empty value read as 0 instead of throwing.
            if (declared.size() > 18 || std::stoull("0" + declared) > limits.maxReplyBytes)
            {
                tooLarge = true;
                return false;
            }
        }
        return true;
    };
    request.content_receiver = [&](const char* data, std::size_t length, uint64_t, uint64_t) {
        // The reply never grows past the limit, so this subtraction cannot wrap. With a limit of
        // 100 and 90 bytes held, a piece of 10 is taken and one of 11 ends the exchange.
        if (length > limits.maxReplyBytes - reply.size())
        {
            tooLarge = true;
            return false;
        }
        reply.append(data, length);
        return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool sent = false;
    {
        DeadlineGuard guard(client, limits.deadlineMs);
        sent = client.send(request, response, error);
        if (guard.hasExpired())
            return std::nullopt;
    }
    if (! sent || tooLarge || error != httplib::Error::Success)
        return std::nullopt;

    auto document = nlohmann::json::parse(reply, nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    if (response.status != 200)
    {
        if (document.is_null())
            document = nlohmann::json::object();
        if (! document.is_object())
            return std::nullopt;
        // The other fields of an error reply, such as its error text, still reach the caller; ok
        // is forced to false so that the page treats the reply as failed whatever the body said.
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
    // An exception leaving the pool job would mean no delivery, and the caller's in-flight flag
    // would stay set and block later requests of that kind.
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
