#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

class RemoteSessionHost;

/** Matches a six-digit code to a room of the signalling service and brings the
    approved singer to the Remote Session host. */
class RemoteCodeCoordinator
{
public:
    /** Sends one signalling request (path under the service, JSON body) and returns its JSON reply;
        an empty function means the built-in HTTPS sender. */
    using RequestFunction = std::function<nlohmann::json(const std::string& path, const nlohmann::json& body)>;

    RemoteCodeCoordinator(RemoteSessionHost& host, std::string desktopId, std::string desktopName,
                          RequestFunction request, bool useStun);
    ~RemoteCodeCoordinator();

    RemoteCodeCoordinator(const RemoteCodeCoordinator&) = delete;
    RemoteCodeCoordinator& operator=(const RemoteCodeCoordinator&) = delete;

private:
    RemoteSessionHost& host;
    std::string desktopId;
    std::string desktopName;
    RequestFunction request;
    bool useStun;
};
