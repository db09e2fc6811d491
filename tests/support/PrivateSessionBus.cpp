/*
 * Runs a dbus-daemon on a socket in a temporary folder: the constructor writes its configuration,
 * launches it and waits for its printed address, and without one the address stays empty and
 * isRunning() false.
 */
#include "PrivateSessionBus.h"

#include <unistd.h>

#include <fstream>

namespace qvtest
{
PrivateSessionBus::PrivateSessionBus() : folder(makeTempFolder("session-bus-"))
{
    if (folder.empty())
        return;
    const std::string socketPath = folder + "/bus";
    const std::string config = folder + "/session.conf";
    {
        // This inner scope closes the file, so its text is flushed before the daemon reads it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
            << socketPath
            << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n    <allow own=\"*\"/>\n"
               "  </policy>\n</busconfig>\n";
    }
    daemon = std::make_unique<SpawnedProgram>(std::vector<std::string>{ "/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address" });
    // The daemon prints its address once it listens.
    const std::string printed = daemon->readLine(15000);
    if (printed.rfind("unix:", 0) == 0)
        busAddress = "unix:path=" + socketPath;
}

PrivateSessionBus::~PrivateSessionBus()
{
    // Reset here because members are destroyed only after this body, when the folder would already
    // be gone.
    daemon.reset();
    // rmdir removes only an empty folder, so both files go first.
    if (! folder.empty())
    {
        ::unlink((folder + "/bus").c_str());
        ::unlink((folder + "/session.conf").c_str());
        ::rmdir(folder.c_str());
    }
}

} // namespace qvtest
