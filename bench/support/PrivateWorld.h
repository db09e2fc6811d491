#pragma once

namespace qvbench
{
/** Moves this still single-threaded process into network and mount namespaces of its own:
    loopback only, fresh /tmp, /var/tmp, /run/user (holding the user's own /run/user/<uid>)
    and /dev/shm, a fresh HOME. A benchmark that loads the plug-in
    (which launches the engine on port 8080) calls it first thing in main. Needs root;
    false, with the reason on standard error, when it cannot. */
bool enterPrivateWorld();
} // namespace qvbench
