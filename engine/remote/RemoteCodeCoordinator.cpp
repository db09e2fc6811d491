// The desktop side of a Remote Session's rendezvous: room, code, singer requests, the
// desktop user's decision, the singer's answer and the connected report, all on one worker.

#include "remote/RemoteCodeCoordinator.h"

#include "support/Json.h"
#include "support/WallClock.h"
#include "remote/RemoteSessionHost.h"
#include "remote/RemoteSettings.h"

#include <juce_core/juce_core.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace
{
const char* const kUnavailable = "Signaling service unavailable. Check internet access and retry.";
const char* const kExpiredRequest = "The singer request expired or was canceled. Generate a new code.";
const char* const kRateLimited = "Too many connection attempts. Wait a minute and retry.";
const char* const kBadConfig = "Signaling configuration is invalid.";
const char* const kRequestFailed = "Signaling request failed. Generate a new code and retry.";
const char* const kNoIdentity = "Secure connection identity unavailable.";
const char* const kBadCode = "Invalid code from signaling service.";
const char* const kDiscoveryTimedOut = "Network discovery timed out. Generate a new code.";
const char* const kBadResponse = "Invalid signaling response.";
const char* const kApprovalChanged = "Singer approval changed. Generate a new code.";
const char* const kSessionEnded = "Remote session ended. Generate a new code to reconnect.";
const char* const kCodeExpired = "Connection code expired. Generate a new code.";

// The size is tested after each block is appended, so the reply buffer can reach at most 65536 +
// 4096 = 69632 bytes before reading stops.
constexpr size_t kReadSize = 4096;
constexpr size_t kReplyLimit = 65536;

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Accepts a JSON string only: as a number, a code such as "004217" would lose its leading zeros.
// The digits are compared directly, so the result does not depend on the locale.
bool isSixDigitCode(const nlohmann::json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 6)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Makes the secret that authorises this desktop's requests about its room: 32 random bytes written
// as 64 lower-case hex digits, high half first, so the byte 0x3f becomes "3f". A failing random
// generator throws rather than yielding a weaker key.
std::string makeProducerKey()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
        throw std::runtime_error(kNoIdentity);
    static const char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (unsigned char b : bytes)
    {
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 0x0f]);
    }
    return key;
}

// Gives an empty string when the status is no object or has no textual state. That matches none of
// the states pass() compares against, so an odd status triggers no transition.
std::string stateOf(const nlohmann::json& hostStatus)
{
    if (hostStatus.is_object())
    {
        const auto it = hostStatus.find("state");
        if (it != hostStatus.end() && it->is_string())
            return it->get<std::string>();
    }
    return {};
}

/** Cancels a request that has not finished within its time limit, so a service that stalls
    or trickles its reply cannot hold the worker beyond it. */
class RequestDeadline
{
public:
    // The stream is held by reference, so it must outlive this object. The thread sleeps until the
    // destructor sets the flag or the limit passes, and the predicate keeps a spurious wake-up
    // from cancelling early.
    RequestDeadline(juce::WebInputStream& stream, std::chrono::milliseconds limit)
        : thread([this, &stream, limit] {
              std::unique_lock<std::mutex> guard(mutex);
              if (!condition.wait_for(guard, limit, [this] { return finished; }))
                  stream.cancel();
          })
    {
    }

    ~RequestDeadline()
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Set under the mutex so the waiting thread cannot test the flag, miss the
            // notification and then sleep for the full limit. The join afterwards guarantees that
            // no cancel reaches the stream once the destructor has returned.
            finished = true;
        }
        condition.notify_all();
        thread.join();
    }

    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool finished = false;
    // Declared last because members are built in this order: the thread uses the mutex, condition
    // and flag as soon as it starts.
    std::thread thread;
};
} // namespace

// ---- transport ---------------------------------------------------------------------

bool isValidSignalingBaseUrl(const std::string& baseUrl)
{
    static const std::string scheme = "https://";
    if (baseUrl.rfind(scheme, 0) != 0 || baseUrl.empty() || baseUrl.back() != '/')
        return false;
    std::string authority = baseUrl.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string hostPart;
    // An IPv6 host is taken from between its brackets, since its own colons would be mistaken for
    // the port separator: "[::1]:8443" gives "::1". Without the closing bracket the host comes out
    // empty and the URL is refused.
    if (!authority.empty() && authority.front() == '[')
        hostPart = authority.substr(1, authority.find(']') == std::string::npos ? 0 : authority.find(']') - 1);
    else
        hostPart = authority.substr(0, authority.find(':'));
    return !hostPart.empty();
}

nlohmann::json httpsPostTo(const std::string& baseUrl, const std::string& path, const nlohmann::json& body,
                           std::chrono::milliseconds limit)
{
    if (!isValidSignalingBaseUrl(baseUrl))
        throw std::runtime_error(kBadConfig);

    const std::string payload = qvjson::compact(body);
    const juce::URL url = juce::URL(juce::String::fromUTF8(baseUrl.c_str()) + juce::String::fromUTF8(path.c_str()))
                              .withPOSTData(juce::MemoryBlock(payload.data(), payload.size()));

    // libcurl verifies the certificate chain and the host name by default; nothing here
    // changes that, since every request carries the room's secret producer key.
    juce::WebInputStream stream(url, true);
    // With no redirects followed, a 3xx reply falls outside 200 to 299 and counts as a failure, so
    // the body with the producer key is not sent on to another address.
    stream.withExtraHeaders("Content-Type: application/json\r\nAccept: application/json\r\n")
        .withConnectionTimeout(static_cast<int>(limit.count()))
        .withNumRedirectsToFollow(0);

    std::string reply;
    int status = 0;
    bool failed = false;
    {
        // The connection and every read happen inside this scope. Leaving it, by a throw as well,
        // joins the deadline thread before the stream is destroyed.
        RequestDeadline deadline(stream, limit);
        if (!stream.connect(nullptr) || stream.isError())
            throw std::runtime_error(kUnavailable);
        status = stream.getStatusCode();

        char buffer[kReadSize];
        while (!stream.isExhausted())
        {
            const int got = stream.read(buffer, static_cast<int>(sizeof(buffer)));
            if (got <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(got));
            if (reply.size() > kReplyLimit)
                break;
        }
        // Read after the loop because read() returning nothing ends it for a complete reply and
        // for a broken one alike; this flag tells the two apart.
        failed = stream.isError();
    }

    if (reply.size() > kReplyLimit || status < 200 || status > 299)
    {
        if (status == 410)
            throw std::runtime_error(kExpiredRequest);
        if (status == 429)
            throw std::runtime_error(kRateLimited);
        throw std::runtime_error(kUnavailable);
    }
    // A reply cut off by a broken connection or the time limit never arrived as a whole.
    if (failed)
        throw std::runtime_error(kUnavailable);

    // Exceptions are enabled and comments are not accepted, so a malformed body throws instead of
    // returning a discarded value.
    return nlohmann::json::parse(reply, nullptr, true, false);
}

nlohmann::json httpsPost(const std::string& path, const nlohmann::json& body)
{
    return httpsPostTo(RemoteSettings::current().signalingBaseUrl, path, body);
}

// ---- coordinator ---------------------------------------------------------------------

RemoteCodeCoordinator::RemoteCodeCoordinator(RemoteSessionHost& h, std::string id, std::string name,
                                             RequestFunction requestFunction, bool stun, Timings rules)
    : host(h), desktopId(std::move(id)), desktopName(std::move(name)),
      request(requestFunction ? std::move(requestFunction) : RequestFunction(&httpsPost)), useStun(stun),
      timings(std::move(rules)), publishedStatus({ { "ok", true }, { "state", "idle" } })
{
    // Both times are set before the thread starts, because from then on they belong to the worker
    // and are used without the lock.
    startedAt = nextPollAt = now();
    worker = std::thread([this] { run(); });
}

RemoteCodeCoordinator::~RemoteCodeCoordinator()
{
    {
        // The flag changes under the lock so the worker cannot check it, miss the notification and
        // wait out another interval. The worker itself runs the last endRoom(), which means the
        // join can take as long as a request in progress plus the closing one.
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
    }
    wakeUp.notify_all();
    if (worker.joinable())
        worker.join();
}

nlohmann::json RemoteCodeCoordinator::status()
{
    std::lock_guard<std::mutex> guard(lock);
    return publishedStatus;
}

nlohmann::json RemoteCodeCoordinator::create()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Waiting commands are dropped because they concern the session being replaced; a queued
        // decision would otherwise be applied to the wrong room.
        commands.clear();
        commands.push_back({ "create", {}, false });
        publishedStatus = { { "ok", true }, { "state", "starting" } };
    }
    wakeUp.notify_all();
    // The lock is released before status() takes it again, since the mutex is not recursive. The
    // worker may have published in between, so the reply can already be newer than "starting".
    return status();
}

nlohmann::json RemoteCodeCoordinator::end()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        commands.clear();
        commands.push_back({ "end", {}, false });
        publishedStatus = { { "ok", true }, { "state", "stopping" } };
    }
    wakeUp.notify_all();
    return status();
}

nlohmann::json RemoteCodeCoordinator::decision(const std::string& requestId, bool approved)
{
    // Checked here so that a bad id is reported to the caller. An exception on the worker would
    // instead go through pass() and end the room.
    if (requestId.size() != 32)
        throw std::invalid_argument("Invalid request");
    for (char c : requestId)
        if (!isLowerHex(c))
            throw std::invalid_argument("Invalid request");
    {
        std::lock_guard<std::mutex> guard(lock);
        // Four waiting commands are accepted and a fifth is refused. create() and end() need no
        // such limit because they empty the queue first.
        if (commands.size() >= maxWaitingCommands)
            throw std::runtime_error("Busy");
        commands.push_back({ "decision", requestId, approved });
    }
    wakeUp.notify_all();
    return status();
}

// Only a literal true passes: a missing "ok", false, or a number such as 1 all throw. On the
// worker that normally ends the room through the catch in pass().
nlohmann::json RemoteCodeCoordinator::call(const std::string& path, const nlohmann::json& body)
{
    const nlohmann::json reply = request(path, body);
    if (!reply.is_object())
        throw std::runtime_error(kRequestFailed);
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>())
        throw std::runtime_error(kRequestFailed);
    return reply;
}

// Needs a live room and an unspent producer key, so callers check hasRoom() and connectedReported
// first. A room without "roomId" makes at() throw.
nlohmann::json RemoteCodeCoordinator::roomBody() const
{
    return { { "producerKey", producerKey }, { "roomId", room.at("roomId") } };
}

nlohmann::json RemoteCodeCoordinator::hostStatus()
{
    return host.status();
}

// Returns the worker to a state without a session and lets no exception out, so it can run from
// the catch blocks of pass() and at thread exit. It leaves state and error alone; the caller sets
// those.
void RemoteCodeCoordinator::endRoom()
{
    try
    {
        host.close();
    }
    catch (...)
    {
        // Closing is the host's last word on the session; nothing more can be done here.
    }
    // After the connected report the producer key has been cleared, so there is nothing left to
    // authorise this request with. It goes through request() rather than call() because the reply
    // does not matter.
    if (hasRoom() && !connectedReported)
    {
        try
        {
            request("rooms/end", roomBody());
        }
        catch (...)
        {
            // The room expires at the service on its own.
        }
    }
    room = nlohmann::json::object();
    producerKey.clear();
    code.clear();
    selectedRequestId.clear();
    requests = nlohmann::json::array();
    answerApplied = false;
    connectedReported = false;
}

void RemoteCodeCoordinator::run()
{
    while (true)
    {
        Command command;
        bool haveCommand = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            // Wakes at once for a command or a stop, otherwise after 100 ms, so host changes and
            // timers are noticed without any command.
            wakeUp.wait_for(guard, passInterval, [this] { return stopRequested || !commands.empty(); });
            // Stopping comes before queued commands, which are then left undone.
            if (stopRequested)
                break;
            if (!commands.empty())
            {
                command = std::move(commands.front());
                commands.pop_front();
                haveCommand = true;
            }
        }
        // Runs with the lock released, so status() and the commands do not wait behind a slow
        // network request.
        pass(haveCommand ? &command : nullptr);
    }
    endRoom();
}

void RemoteCodeCoordinator::handleCommand(const Command& command)
{
    if (command.name == "create" || command.name == "end")
    {
        // A create also closes whatever session is still open, so two rooms never overlap.
        // Clearing the error here is what removes the message of an earlier failure.
        endRoom();
        error.clear();
        state = "idle";
        if (command.name == "create")
        {
            // The host only starts discovery here. pass() asks for the room once the host's status
            // contains an invitation, and startedAt begins the time limit for that.
            host.create(desktopId, desktopName, useStun);
            producerKey = makeProducerKey();
            startedAt = now();
            state = "starting";
        }
    }
    else if (command.name == "decision" && hasRoom() && !connectedReported)
    {
        // Once the connection is reported the producer key is gone, and the room with it as far
        // as the service is concerned: a late decision (a second click) must not end the session.
        nlohmann::json body = roomBody();
        body["approved"] = command.flag;
        body["requestId"] = command.argument;
        call("rooms/decision", body);
        // Recorded only after the service has accepted the decision. From here on pass() insists
        // that each poll names this same request. A refusal selects nobody, and the room goes on
        // waiting for other singers.
        if (command.flag)
        {
            selectedRequestId = command.argument;
            state = "connecting";
            requests = nlohmann::json::array();
        }
        // Makes the poll due in this same pass, so the effect of the decision shows without
        // waiting out the 2 s interval.
        nextPollAt = now();
    }
}

// One step of the session: apply a command, obtain the room, poll it, hand over the answer, then
// follow the host's state. Any exception that escapes these steps ends the room and shows as
// "unavailable".
void RemoteCodeCoordinator::pass(const Command* command)
{
    try
    {
        if (command != nullptr)
            handleCommand(*command);

        nlohmann::json hostNow = hostStatus();
        const auto now = this->now();

        if (state == "starting" && !hasRoom())
        {
            if (hostNow.is_object() && hostNow.contains("invitation"))
            {
                room = call("rooms", { { "invitation", hostNow["invitation"] }, { "producerKey", producerKey } });
                const auto& roomCode = room.at("code");
                if (!isSixDigitCode(roomCode))
                    throw std::runtime_error(kBadCode);
                code = roomCode.get<std::string>();
                state = "waiting";
                // Due immediately, so the block below polls the new room in this same pass.
                nextPollAt = now;
            }
            else if (now - startedAt > timings.discoveryTimeout)
            {
                throw std::runtime_error(kDiscoveryTimedOut);
            }
        }

        if (hasRoom() && !connectedReported && state != "connected" && now >= nextPollAt)
        {
            const nlohmann::json reply = call("rooms/poll", roomBody());
            // Counted from the start of the pass. It is set only after a successful call, but a
            // failed one ends the room anyway, so no rapid retries follow.
            nextPollAt = now + timings.pollInterval;
            requests = reply.value("requests", nlohmann::json::array());
            if ((requests.is_array() || requests.is_object()) && requests.size() > maxRequests)
                throw std::runtime_error(kBadResponse);
            if (!selectedRequestId.empty())
            {
                // The service must still name the singer the desktop user approved. If it names
                // another or none, the session ends before an answer from someone else could be
                // applied.
                if (reply.value("selectedRequestId", std::string()) != selectedRequestId)
                    throw std::runtime_error(kApprovalChanged);
                // Later polls can carry the same answer again; the flag makes sure the host
                // receives it once per room.
                if (reply.contains("answer") && !answerApplied)
                {
                    host.answer(reply["answer"]);
                    answerApplied = true;
                }
            }
        }

        // Asked again because the answer may just have changed the host's state, and the approval
        // should not wait for the next pass.
        hostNow = hostStatus();
        if (!selectedRequestId.empty() && answerApplied && stateOf(hostNow) == "approval")
        {
            // The desktop user already chose this singer from the service's request list.
            host.approve(true);
            hostNow = hostStatus();
        }

        const std::string hostState = stateOf(hostNow);
        if (hostState == "connected")
        {
            state = "connected";
            code.clear();
            requests = nlohmann::json::array();
            // Polling has stopped by now, so nextPollAt serves as the retry timer of this report.
            // If the room was polled earlier in this pass, the report waits for the next interval,
            // up to 2 s.
            if (!connectedReported && now >= nextPollAt)
            {
                try
                {
                    call("rooms/connected", roomBody());
                    connectedReported = true;
                    // The key is not needed after this. Polls, decisions and endRoom() all test
                    // connectedReported before they would build a body with it.
                    producerKey.clear();
                }
                catch (...)
                {
                    // Reported again on a later pass.
                }
                nextPollAt = now + timings.pollInterval;
            }
        }
        else
        {
            // An idle host counts as an ended session only once there is a room or a connection.
            // During "starting" without a room, the discovery time limit applies instead.
            if ((state == "connected" || hasRoom()) && (hostState == "idle" || hostState == "unavailable"))
                throw std::runtime_error(kSessionEnded);

            if (hasRoom() && state != "connected")
            {
                // The expiry is wall-clock time from the service, unlike the steady-clock timers
                // above. A missing value reads as 0 and so counts as expired. Once connected, the
                // expiry no longer matters.
                if (room.value("expiresAtMs", int64_t(0)) <= wallClockMs())
                    throw std::runtime_error(kCodeExpired);
                // Moves back and forth with the request list: one singer asking turns "waiting"
                // into "approval", and a withdrawn request turns it back. "connecting" is left
                // alone.
                if (state == "waiting" || (state == "approval" && selectedRequestId.empty()))
                    state = requests.empty() ? "waiting" : "approval";
            }
        }
    }
    catch (const std::exception& e)
    {
        // Copied before the cleanup, which does not touch it. The message stays in the status
        // until the next create or end.
        error = e.what();
        endRoom();
        state = "unavailable";
    }
    catch (...)
    {
        error = kUnavailable;
        endRoom();
        state = "unavailable";
    }

    publish();
}

void RemoteCodeCoordinator::publish()
{
    nlohmann::json document;
    try
    {
        document = hostStatus();
    }
    catch (...)
    {
        document = nlohmann::json::object();
    }
    if (!document.is_object())
        document = nlohmann::json::object();
    // The session's own values are laid over the host's document. The invitation is removed
    // because it is meant for the service and does not belong in the published status.
    document.erase("invitation");
    document["state"] = state;
    document["code"] = code;
    document["requests"] = requests;
    document["error"] = error;
    nlohmann::json expires = 0;
    if (hasRoom())
    {
        const auto it = room.find("expiresAtMs");
        if (it != room.end())
            expires = *it;
    }
    document["expiresAtMs"] = expires;

    std::lock_guard<std::mutex> guard(lock);
    // A command queued during this pass has already published "starting" or "stopping"; this older
    // document must not overwrite that. The pass that takes the command publishes again.
    if (commands.empty())
        publishedStatus = std::move(document);
}
