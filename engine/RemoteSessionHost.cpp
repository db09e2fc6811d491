/*
 * Answers as a host without a session: status() reports idle, the calls that need a session throw
 * std::runtime_error with a sentence, and sendMusic() returns false. The receiver is held by
 * reference and must outlive the host.
 */
#include "RemoteSessionHost.h"

#include <stdexcept>

RemoteSessionHost::RemoteSessionHost(LiveMicReceiver& r, std::string recordings, FinalizeTake finalize,
                                     juce::File cues)
    : receiver(r), recordingsDir(std::move(recordings)), finalizeTake(std::move(finalize)), cueFolder(std::move(cues))
{
}

RemoteSessionHost::~RemoteSessionHost()
{
    // A virtual call in a destructor runs this class's close(), not an override; a subclass has to
    // end its own session in its own destructor.
    close();
}

nlohmann::json RemoteSessionHost::create(const std::string&, const std::string&, bool)
{
    throw std::runtime_error("Remote sessions are not available");
}

nlohmann::json RemoteSessionHost::answer(const nlohmann::json&)
{
    throw std::runtime_error("No remote session is waiting for an answer");
}

nlohmann::json RemoteSessionHost::approve(bool)
{
    throw std::runtime_error("No remote session is waiting for approval");
}

nlohmann::json RemoteSessionHost::status()
{
    return { { "ok", true }, { "state", "idle" } };
}

void RemoteSessionHost::tick(bool) {}

void RemoteSessionHost::close() {}

bool RemoteSessionHost::sendMusic(const std::vector<uint8_t>&, const nlohmann::json&)
{
    return false;
}
