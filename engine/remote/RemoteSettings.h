#pragma once

#include <string>

/** Where Remote Sessions meet: the signalling service and the STUN server.
    Built-in defaults, each replaceable through an environment variable that the engine
    reads once, the first time a Remote Session needs it:
      QUORVIN_SIGNALING_URL  base URL of the signalling service ("https://...", ending in "/")
      QUORVIN_STUN_SERVER    STUN server for ICE ("stun:host:port") */
struct RemoteSettings
{
    static constexpr const char* defaultSignalingBaseUrl = "https://signal.quorvin.app/v1/";
    static constexpr const char* defaultStunServer = "stun:stun.l.google.com:19302";

    std::string signalingBaseUrl = defaultSignalingBaseUrl;
    std::string stunServer = defaultStunServer;

    /** The defaults, with every variable that is set (even to an empty value) taking its place. */
    static RemoteSettings fromEnvironment();
    /** The process's settings, read from the environment on first use and fixed from then on. */
    static const RemoteSettings& current();
};
