#pragma once

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class LiveMicReceiver;

/** Hosts the Remote Session with one singer over a peer-to-peer link.
    The operations are virtual so the coordinator can be exercised against a stand-in. */
class RemoteSessionHost
{
public:
    /** Commits a received take: (metadata, path of the received audio) -> result object. */
    using FinalizeTake = std::function<nlohmann::json(const nlohmann::json& metadata, const std::string& audioPath)>;

    RemoteSessionHost(LiveMicReceiver& receiver, std::string recordingsDir, FinalizeTake finalizeTake,
                      juce::File cueFolder);
    virtual ~RemoteSessionHost();

    RemoteSessionHost(const RemoteSessionHost&) = delete;
    RemoteSessionHost& operator=(const RemoteSessionHost&) = delete;

    /** Ends any current session and starts a new one; returns the status document. */
    virtual nlohmann::json create(const std::string& desktopId, const std::string& name, bool useStun);
    /** Applies the singer's answer document; throws std::runtime_error with a sentence. */
    virtual nlohmann::json answer(const nlohmann::json& answerDocument);
    /** Records the desktop user's decision; throws std::runtime_error with a sentence. */
    virtual nlohmann::json approve(bool approved);
    virtual nlohmann::json status();
    /** Periodic timers, driven by the engine's lifecycle thread. */
    virtual void tick(bool pluginClientsPresent);
    /** Ends the session, if any. */
    virtual void close();
    /** The music-cue sender's send function. */
    bool sendMusic(const std::vector<uint8_t>& packet, const nlohmann::json& cue);

protected:
    LiveMicReceiver& receiver;
    std::string recordingsDir;
    FinalizeTake finalizeTake;
    juce::File cueFolder;
};
