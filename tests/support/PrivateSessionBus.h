#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest
{
/** A program of the test's own with pipes to its standard input and output; stopped
    (SIGTERM, then SIGKILL) and reaped by the destructor, and killed when the test dies. */
class SpawnedProgram
{
public:
    explicit SpawnedProgram(const std::vector<std::string>& argv);
    ~SpawnedProgram();

    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    bool isRunning() const { return pid > 0; }
    /** Writes one line to the program's input. */
    bool sendLine(const std::string& line);
    /** The next line of its output, or empty when none came within limitMs or it ended. */
    std::string readLine(int limitMs = 10000);
    /** Everything it wrote to standard error so far (kept in a file of the temp folder). */
    std::string errorText() const;

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffered;
    std::string tempFolder;
    std::string errorFile;
};

/** A session bus of the test's own: dbus-daemon with a session configuration in a
    temporary folder, listening on a socket there. Nothing outside that folder changes. */
class PrivateSessionBus
{
public:
    PrivateSessionBus();
    ~PrivateSessionBus();

    bool isRunning() const { return daemon != nullptr && daemon->isRunning() && ! busAddress.empty(); }
    const std::string& address() const { return busAddress; }
    const std::string& folderPath() const { return folder; }

private:
    std::string folder;
    std::string busAddress;
    SpawnedProgram* daemon = nullptr;
};

/** The desktop portal's Settings interface on a private bus (tests/support/fake_portal.py).
    values are "namespace/key=u:1" items; silent portals never answer ReadOne. */
class FakePortal
{
public:
    FakePortal(const PrivateSessionBus& bus, bool silent, const std::vector<std::string>& values);

    /** Up and owning its name. */
    bool isReady() const { return ready; }
    /** Stores a value and emits SettingChanged for it; true once the portal has sent it. */
    bool set(const std::string& space, const std::string& key, const std::string& typedValue);
    std::string errorText() const { return program.errorText(); }

private:
    SpawnedProgram program;
    bool ready = false;
};
} // namespace qvtest
