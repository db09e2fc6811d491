/*
 * Gives the calling process mounts of its own and, through enterPrivateWorld, a network of its
 * own. Both entry points unshare first, since the tmpfs mounts would otherwise cover the machine's
 * own folders. A failure partway returns false and leaves the finished steps in place.
 */
#include "PrivateWorld.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qvbench
{
namespace
{
/** Fresh /run/user (holding the user's own /run/user/<uid>, as in a login session) and
    /dev/shm in the calling process's mount namespace: the ring folder's two places. */
bool mountFreshRingFolders()
{
    ::mkdir("/run/user", 0755);
    const std::string runtime = "/run/user/" + std::to_string(::getuid());
    // The user's folder is made after the mount, which hides whatever was there. chmod sets the
    // exact mode, as mkdir's is cut by the umask.
    if (::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") != 0
        || ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0
        || ::mkdir(runtime.c_str(), 0700) != 0 || ::chmod(runtime.c_str(), 0700) != 0)
    {
        std::perror("mount (ring folders)");
        return false;
    }
    return true;
}
/** New namespaces of `kinds` (a mount namespace among them) whose mounts stay our own. */
bool unshareMounts(int kinds)
{
    if (::unshare(kinds) != 0)
    {
        std::perror("unshare (run as root)");
        return false;
    }
    // A new mount namespace can still share mount events with the old one; marking the whole tree
    // private keeps later mounts from spreading back.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        std::perror("mount");
        return false;
    }
    return true;
}
} // namespace

bool enterPrivateRingFolder()
{
    return unshareMounts(CLONE_NEWNS) && mountFreshRingFolders();
}

bool enterPrivateWorld()
{
    if (! unshareMounts(CLONE_NEWNET | CLONE_NEWNS))
        return false;
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0
        || ::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
    {
        std::perror("mount");
        return false;
    }
    if (! mountFreshRingFolders())
        return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up)
    {
        // Adds the flag to those just read, leaving the others as they were.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (s >= 0)
        ::close(s);
    if (! up)
    {
        std::perror("loopback");
        return false;
    }
    // mkdtemp rewrites the X's in place, so the array must be writable. The folder lies in the
    // fresh /tmp and goes with it.
    char home[] = "/tmp/bench-home-XXXXXX";
    if (::mkdtemp(home) == nullptr)
    {
        std::perror("home");
        return false;
    }
    ::setenv("HOME", home, 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/no-system-bus", 1);
    return true;
}
} // namespace qvbench
