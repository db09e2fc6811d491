// Engine-client leases: each plug-in process holds one while it needs the engine, and
// the lifecycle thread asks the application to quit once none has been held for a while.

#include "server/QuorvinServer.h"

#include "remote/RemoteSessionHost.h"
#include "server/EngineClientRules.h"
#include "support/TestTimings.h"

#include <httplib.h>

namespace engineclients
{
std::chrono::milliseconds leaseTtl()
{
    // Read from the timings hook on the first call only; a value set after that has no effect.
    static const auto value = testtimings::get("leaseTtl", std::chrono::milliseconds(8000));
    return value;
}

std::chrono::milliseconds startGrace()
{
    static const auto value = testtimings::get("startGrace", std::chrono::seconds(15));
    return value;
}

std::chrono::milliseconds idleLimit()
{
    static const auto value = testtimings::get("idleLimit", std::chrono::seconds(10));
    return value;
}

std::chrono::milliseconds passInterval()
{
    static const auto value = testtimings::get("lifecyclePass", std::chrono::milliseconds(500));
    return value;
}
} // namespace engineclients

void QuorvinServer::handleEngineClient(const httplib::Request& req, httplib::Response& res)
{
    if (!isLoopbackRequest(req))
    {
        sendJsonError(res, 403, "Engine lifecycle is loopback-only");
        return;
    }

    std::string clientId;
    try
    {
        // An empty body counts as an empty object and so ends at the "clientId is required" reply;
        // malformed JSON, a body that is no object or a clientId that is no string throws and is
        // answered with 400.
        const auto body = req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body);
        clientId = body.value("clientId", std::string());
    }
    catch (const std::exception& e)
    {
        sendJsonError(res, 400, e.what());
        return;
    }
    if (clientId.empty())
    {
        sendJsonError(res, 400, "clientId is required");
        return;
    }

    // Every other path registers or renews, so a heartbeat that comes after its lease expired
    // simply creates the lease again.
    const bool remove = req.path == "/api/v1/engine-clients/unregister";
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        if (remove)
            engineClients.erase(clientId);
        else
            engineClients[clientId] = std::chrono::steady_clock::now();
        // May still count leases past their time that the lifecycle thread has not yet erased.
        count = engineClients.size();
    }
    // Starts a pass at once, so the remote host learns of the change without waiting out the
    // interval.
    lifecycleCondition.notify_all();

    sendJson(res, 200,
             { { "clientCount", count },
               { "clientId", clientId },
               { "leaseTtlMs", engineclients::leaseTtl().count() },
               { "ok", true } },
             false);
}

size_t QuorvinServer::engineClientCount()
{
    std::lock_guard<std::mutex> lock(clientsMutex);
    return engineClients.size();
}

void QuorvinServer::lifecycleThreadFunc()
{
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    if (!running.load())
        return;
    const auto graceEnd = started + engineclients::startGrace();
    bool seenClient = false;
    bool idle = false;
    clock::time_point idleSince {};

    while (true)
    {
        size_t left = 0;
        auto now = clock::now();
        {
            std::unique_lock<std::mutex> lock(clientsMutex);
            // The wait has no predicate and may end early, so the rules below measure time by the
            // clock, never by counting passes. The mutex is free while it waits.
            lifecycleCondition.wait_for(lock, engineclients::passInterval());
            now = clock::now();
            for (auto it = engineClients.begin(); it != engineClients.end();)
            {
                // A lease aged exactly leaseTtl is kept, as hasLiveLease() also counts it.
                if (now - it->second > engineclients::leaseTtl())
                    it = engineClients.erase(it);
                else
                    ++it;
            }
            left = engineClients.size();
        }

        // Called after clientsMutex is released, so a slow tick does not hold up requests that
        // need the leases.
        if (remoteHost)
            remoteHost->tick(left > 0);

        if (left > 0)
        {
            idle = false;
        }
        else if (now >= graceEnd || seenClient)
        {
            // With the built-in times, a helper no client ever reached turns idle at 15 s and
            // quits at about 25 s; one whose only client vanishes quits about 18 s after the last
            // heartbeat, 8 for the lease and 10 idle.
            const auto live = liveMic.getStatus();
            if (activeTransfers.load() > 0 || live.active || live.isStreaming)
            {
                // Work in progress discards the idle time gathered so far; the full limit runs
                // again afterwards.
                idle = false;
            }
            else if (!idle)
            {
                idle = true;
                idleSince = now;
            }
            else if (now - idleSince >= engineclients::idleLimit())
            {
                break;
            }
        }

        // Never cleared: once a pass has seen a lease, the start grace no longer delays the idle
        // rule.
        if (left > 0)
            seenClient = true;
        if (!running.load())
            return;
    }

    // Reached only through the idle limit; a stop of the server returns above without calling
    // back.
    log("No active Quorvin plugin clients; requesting helper shutdown.");
    if (shutdownCallback)
        shutdownCallback();
}
