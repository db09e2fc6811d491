#pragma once

// One private session bus connection to the desktop portal's Settings interface: it asks for
// the three appearance keys (ReadOne, each answered within portalReplyTimeoutMs or counted as
// no preference), subscribes to SettingChanged for them and to the portal's name changing
// owner (a portal that starts later is asked again), and drives itself with a poll loop of
// its own (libdbus watch and timeout functions) on the calling thread. Its handlers run on
// that thread. The connect itself is made by the BusConnector (a probe of its own first, then
// libdbus on a thread that no one waits for): the calling thread waits only until stopped,
// and a connect that takes longer than portalReplyTimeoutMs leaves the keys at no preference
// meanwhile.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qvplatform
{
/** How long the first read of a key may take before it counts as no preference. */
constexpr int portalReplyTimeoutMs = 500;

enum class PortalKey
{
    colorScheme,   // on: 1, prefer dark
    contrast,      // on: 1, higher contrast
    reducedMotion  // on: 1, reduced motion
};

class PortalSettingsConnection
{
public:
    struct Handlers
    {
        /** A key's state from a reply or a signal; off also for no answer, an error or a value of another type. */
        std::function<void(PortalKey, bool on)> value;
        /** Once: every key of the first read was answered, refused or timed out. */
        std::function<void()> settled;
        /** The connection was made (true) and, later, ended (false). */
        std::function<void(bool)> connected;
    };

    /** run() returns once stop is set and wakeFd (an eventfd) becomes readable, or when the bus goes. */
    PortalSettingsConnection(int wakeFd, const std::atomic<bool>& stop, Handlers handlers);
    ~PortalSettingsConnection();

    PortalSettingsConnection(const PortalSettingsConnection&) = delete;
    PortalSettingsConnection& operator=(const PortalSettingsConnection&) = delete;

    /** Connects, reads and follows the portal until stopped or disconnected; false when there
        was no bus to talk to (or it was stopped before the connection was made). */
    bool run();

private:
    struct Loop;
    Handlers handlers;
    std::unique_ptr<Loop> loop;
};

/** The session bus address: DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus
    when it exists; empty when there is none (nothing is started to make one). */
std::string sessionBusAddress();
} // namespace qvplatform
