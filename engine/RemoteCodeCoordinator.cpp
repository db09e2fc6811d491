/*
 * Takes its strings and request function by move, but keeps the session host by reference, so the
 * host must outlive it.
 */
#include "RemoteCodeCoordinator.h"

RemoteCodeCoordinator::RemoteCodeCoordinator(RemoteSessionHost& h, std::string id, std::string name,
                                             RequestFunction requestFunction, bool stun)
    : host(h), desktopId(std::move(id)), desktopName(std::move(name)), request(std::move(requestFunction)),
      useStun(stun)
{
}

RemoteCodeCoordinator::~RemoteCodeCoordinator() = default;
