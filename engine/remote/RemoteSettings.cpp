/*
 * Overlays the built-in settings with environment values and keeps one result for the whole
 * process.
 */
#include "remote/RemoteSettings.h"

#include <cstdlib>

RemoteSettings RemoteSettings::fromEnvironment()
{
    RemoteSettings settings;
    if (const char* url = std::getenv("QUORVIN_SIGNALING_URL"))
        settings.signalingBaseUrl = url;
    if (const char* stun = std::getenv("QUORVIN_STUN_SERVER"))
        settings.stunServer = stun;
    return settings;
}

const RemoteSettings& RemoteSettings::current()
{
    // C++ runs this initialiser once, even when several threads arrive together.
    static const RemoteSettings settings = fromEnvironment();
    return settings;
}
