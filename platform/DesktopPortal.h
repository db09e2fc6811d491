#pragma once

// The desktop's own appearance settings, as Linux desktops publish them: the XDG desktop
// portal's Settings interface (org.freedesktop.portal.Settings of the service
// org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop on the session bus),
// namespace org.freedesktop.appearance, keys color-scheme (1 dark, 2 light, 0 no preference),
// contrast (1 higher contrast) and reduced-motion (1 reduced motion). GNOME and KDE
// implement it.
//
// A PortalAppearanceWatch reads the three keys once and then follows the SettingChanged
// signal, on a thread of its own that lives while at least one watch exists (the editor
// holds one while it is open), through a PortalSettingsConnection. Nothing here ever blocks
// its caller: the values are published in atomics that currentPortalAppearance() reads, and
// a portal that does not answer within portalReplyTimeoutMs, like a missing bus or portal,
// leaves the keys at no preference; a portal that appears on the bus later (started on
// demand, or again after it ended) is read then.
//
// libdbus's connect blocks: the BusConnector hands it an address only once the address took
// a non-blocking connect of our own, and runs it on a thread that no one waits for, so a bus
// that accepts nothing (a wedged daemon, a silent TCP peer) holds up neither an editor's
// opening and closing nor the module's unload, and leaves nothing behind; meanwhile, and
// after portalReplyTimeoutMs, the keys count as no preference (light). In the child of a
// fork, the watch thread is the parent's: the child never joins or wakes it.

#include <cstdint>
#include <functional>

namespace qvplatform
{
struct PortalAppearance
{
    bool dark = false;              // color-scheme is 1 (prefer dark)
    bool increaseContrast = false;  // contrast is 1
    bool reduceMotion = false;      // reduced-motion is 1

    bool operator==(const PortalAppearance&) const = default;
};

/** What the portal said last (all false before its first answer and whenever no portal answers). */
PortalAppearance currentPortalAppearance();

/** Where the watch's current read stands, for diagnostics and tests. */
struct PortalWatchState
{
    bool running = false;   // a watch thread exists
    bool connected = false; // that thread holds a session bus connection
    bool settled = false;   // each of the three keys was answered, refused or timed out
    uint64_t changes = 0;   // values published since the process started (answers and signals)
};
PortalWatchState currentPortalWatchState();

/** While alive, keeps the portal values current. onChange (may be empty) runs on the watch
    thread, under the watch's own lock, after each published value: keep it short and
    non-blocking (post to another thread). Construction and destruction never wait on the
    bus; destruction waits only for the watch thread to leave its poll. */
class PortalAppearanceWatch
{
public:
    explicit PortalAppearanceWatch(std::function<void()> onChange = {});
    ~PortalAppearanceWatch();

    PortalAppearanceWatch(const PortalAppearanceWatch&) = delete;
    PortalAppearanceWatch& operator=(const PortalAppearanceWatch&) = delete;

private:
    uint64_t listenerId = 0;
};
} // namespace qvplatform
