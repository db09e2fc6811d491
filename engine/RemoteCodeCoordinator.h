#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>

class RemoteSessionHost;

/** Matches a six-digit code to a room of the signalling service and brings the
    approved singer to the Remote Session host. */
class RemoteCodeCoordinator
{
public:
    struct HttpResult
    {
        int status = 0;
        std::string body;
    };

    /** POSTs a JSON body to a path under the signalling service; empty means the built-in HTTPS sender. */
    using RequestFunction = std::function<HttpResult(const std::string& path, const std::string& body,
                                                     const std::map<std::string, std::string>& headers)>;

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
