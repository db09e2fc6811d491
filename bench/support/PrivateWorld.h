#pragma once

namespace qvbench
{
/** Moves this still single-threaded process into network and mount namespaces of its own:
    loopback only, fresh /tmp, /var/tmp, /run/user (holding the user's own /run/user/<uid>)
    and /dev/shm, a fresh HOME. A benchmark that loads the plug-in
    (which launches the engine on port 8080) calls it first thing in main. Needs root;
    false, with the reason on standard error, when it cannot. */
bool enterPrivateWorld();

/** Moves this still single-threaded process into a mount namespace of its own (a copy of
    the one it is in) with a fresh /run/user (holding /run/user/<uid>) and /dev/shm: a Live
    Mic ring folder no other process sees, for one plug-in instance with a ring of its own.
    Needs root; false, with the reason on standard error, when it cannot. */
bool enterPrivateRingFolder();
} // namespace qvbench
