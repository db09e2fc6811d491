#pragma once

#include <string>
#include <vector>

namespace qvtest
{
/** A session bus address whose connect never completes, as a wedged or silent bus leaves
    it, for this process's namespace alone.

    unixBacklogFull(): a unix socket in a temporary folder that listens and never accepts,
    its backlog filled by connections of the bus's own, so the next connect() blocks.
    unixRoomForOne(): the same with room left for one connection: the first connect()
    gets into the backlog (and is never answered), the next one blocks.
    silentTcpPeer(): a TCP port on 127.0.0.1 whose packets an nftables table of the test's
    own drops, so a connect() waits for an answer that never comes (run in a network
    namespace of the test's own, as the private world gives it; the table goes with the
    bus). */
class UnansweringBus
{
public:
    static UnansweringBus unixBacklogFull();
    static UnansweringBus unixRoomForOne();
    static UnansweringBus silentTcpPeer();

    /** The full backlog and the silent peer, by name, for tests that try each. */
    struct Kind
    {
        const char* name;
        UnansweringBus (*make)();
    };
    static const std::vector<Kind>& kinds();
    /** Those and the backlog with room for one. */
    static const std::vector<Kind>& everyKind();

    UnansweringBus(UnansweringBus&& other) noexcept;
    UnansweringBus& operator=(UnansweringBus&&) = delete;
    ~UnansweringBus();

    /** Empty when it could not be made (error() tells why). */
    const std::string& address() const { return busAddress; }
    const std::string& error() const { return problem; }

private:
    UnansweringBus() = default;

    std::string busAddress;
    std::string problem;
    std::string folder;        // of the unix socket
    std::vector<int> sockets;  // the listener and what fills its backlog
    std::string nftTable;      // of the silent peer
};
} // namespace qvtest
