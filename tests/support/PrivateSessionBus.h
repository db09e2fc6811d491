#pragma once

#include "SpawnedProgram.h"

#include <memory>
#include <string>

namespace qvtest
{
/** A session bus of the test's own: dbus-daemon with a session configuration in a
    temporary folder, listening on a socket there. Nothing outside that folder changes. */
class PrivateSessionBus
{
public:
    PrivateSessionBus();
    ~PrivateSessionBus();

    bool isRunning() const { return daemon != nullptr && daemon->isRunning() && ! busAddress.empty(); }
    const std::string& address() const { return busAddress; }
    const std::string& folderPath() const { return folder; }

private:
    std::string folder;
    std::string busAddress;
    std::unique_ptr<SpawnedProgram> daemon;
};
} // namespace qvtest
