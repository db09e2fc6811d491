/*
 * Answers the coordinator's signalling requests from memory, so tests need no network. Each
 * request is logged first, then waits if its path is held, then is answered by the next queued
 * script for that path or, without one, by the built-in room behaviour. A decision changes what
 * later polls return, which carries a test from waiting singers to a selected one and its answer.
 * Tests and the coordinator's worker call in from different threads, so the methods share one
 * mutex.
 */
#pragma once

// The signalling service as an in-process request function: rooms with singer requests,
// decisions and answers, every request recorded, and one-shot replacements of the next
// reply to an endpoint (another document, a transport failure, a reply held back).

#include "remote/RemoteCodeCoordinator.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class FakeRoomService
{
public:
    using Script = std::function<nlohmann::json(const nlohmann::json& body)>;

    struct Record
    {
        std::string path;
        nlohmann::json body;
    };

    /** Back to a fresh service: no records, scripts, requests or selection. */
    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex);
        log.clear();
        scripts.clear();
        held.clear();
        requests = nlohmann::json::array();
        selected.clear();
        answer = nullptr;
        // Repeats the member initialisers below; change both together.
        roomReply = { { "ok", true }, { "roomId", "room-1" }, { "code", "042517" } };
        roomLifetimeMs = 600000;
    }

    // The returned function holds a plain pointer to this object, so the service has to outlive
    // the coordinator that uses it.
    RemoteCodeCoordinator::RequestFunction function()
    {
        return [this](const std::string& path, const nlohmann::json& body) { return handle(path, body); };
    }

    /** The next reply to path comes from the script (which may throw like a failed transport). */
    void script(const std::string& path, Script reply)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Scripts for one path queue up and are used in order, one for each request.
        scripts[path].push_back(std::move(reply));
    }

    /** The next request to path waits until release() before it is answered. */
    void hold(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(mutex);
        held[path] = true;
    }

    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        held.clear();
        changed.notify_all();
    }

    // True while a request is parked. Tests wait for it before they queue commands behind a busy
    // worker.
    bool isHolding()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return holding;
    }

    void addRequest(const std::string& requestId, const std::string& singer = "Singer")
    {
        std::lock_guard<std::mutex> guard(mutex);
        requests.push_back({ { "requestId", requestId }, { "singerName", singer } });
    }

    void setAnswer(nlohmann::json document)
    {
        std::lock_guard<std::mutex> guard(mutex);
        answer = std::move(document);
    }

    // Hands out a copy, so a test can walk through it while the worker goes on logging.
    std::vector<Record> records()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return log;
    }

    std::vector<Record> recordsTo(const std::string& path)
    {
        // records() takes the mutex itself, and it is not recursive, so it must not be locked
        // here.
        std::vector<Record> out;
        for (auto& r : records())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    size_t count(const std::string& path) { return recordsTo(path).size(); }

    /** The room the service registers; tests may change it before the room request. */
    nlohmann::json roomReply = { { "ok", true }, { "roomId", "room-1" }, { "code", "042517" } };
    // Added to the current time when roomReply has no expiresAtMs of its own; 0 leaves the expiry
    // out of the reply.
    int64_t roomLifetimeMs = 600000;

private:
    static int64_t nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    nlohmann::json handle(const std::string& path, const nlohmann::json& body)
    {
        std::unique_lock<std::mutex> guard(mutex);
        // Logged before any wait or script, so held requests and those whose script throws are
        // counted too.
        log.push_back({ path, body });
        if (held[path])
        {
            holding = true;
            // The wait gives up the mutex, so release() and the other methods still work. After
            // release() has emptied the map, held[path] creates a false entry and the wait ends.
            changed.wait(guard, [&] { return !held[path]; });
            holding = false;
        }
        auto it = scripts.find(path);
        if (it != scripts.end() && !it->second.empty())
        {
            Script reply = std::move(it->second.front());
            it->second.pop_front();
            // The script runs without the lock, so it may call this service or throw. It was taken
            // off the queue beforehand, so the next request gets the next reply.
            guard.unlock();
            return reply(body);
        }
        if (path == "rooms")
        {
            nlohmann::json reply = roomReply;
            if (!reply.contains("expiresAtMs") && roomLifetimeMs != 0)
                reply["expiresAtMs"] = nowMs() + roomLifetimeMs;
            return reply;
        }
        if (path == "rooms/poll")
        {
            nlohmann::json reply = { { "ok", true }, { "requests", requests } };
            // The answer is sent only once a singer is selected, so a test can set it before the
            // decision. Every later poll then repeats it.
            if (!selected.empty())
            {
                reply["selectedRequestId"] = selected;
                if (!answer.is_null())
                    reply["answer"] = answer;
            }
            return reply;
        }
        if (path == "rooms/decision")
        {
            const std::string id = body.value("requestId", std::string());
            if (body.value("approved", false))
            {
                // Approving one singer clears the whole list, the others included; a rejection
                // removes just the given id.
                selected = id;
                requests = nlohmann::json::array();
            }
            else
            {
                nlohmann::json left = nlohmann::json::array();
                for (const auto& r : requests)
                    if (r.value("requestId", std::string()) != id)
                        left.push_back(r);
                requests = left;
            }
            return { { "ok", true } };
        }
        // Other paths, such as rooms/connected and rooms/end, are just logged and accepted.
        return { { "ok", true } };
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Record> log;
    std::map<std::string, std::deque<Script>> scripts;
    std::map<std::string, bool> held;
    bool holding = false;
    nlohmann::json requests = nlohmann::json::array();
    std::string selected;
    // Null means that no answer has been set.
    nlohmann::json answer;
};
