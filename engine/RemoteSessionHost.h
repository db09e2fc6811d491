#pragma once

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

class LiveMicReceiver;

/** Hosts the Remote Session with one singer over a peer-to-peer link. */
class RemoteSessionHost
{
public:
    /** Commits a received take: (metadata, path of the received audio) -> result object. */
    using FinalizeTake = std::function<nlohmann::json(const nlohmann::json& metadata, const std::string& audioPath)>;

    RemoteSessionHost(LiveMicReceiver& receiver, std::string recordingsPath, FinalizeTake finalizeTake,
                      juce::File cueFolder);
    ~RemoteSessionHost();

    RemoteSessionHost(const RemoteSessionHost&) = delete;
    RemoteSessionHost& operator=(const RemoteSessionHost&) = delete;

    /** Ends the session, if any. */
    void close();

    /** Periodic timers, driven by the engine's lifecycle thread. */
    void tick(bool pluginClientsPresent);

private:
    LiveMicReceiver& receiver;
    std::string recordingsPath;
    FinalizeTake finalizeTake;
    juce::File cueFolder;
};
