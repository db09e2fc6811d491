/*
 * Builds the engine's service object, gives it a lasting identity, and runs its threads from
 * start() to stop(). The constructor prepares the recordings folder and loads or creates the
 * identity, so both exist before a request can arrive. start() launches the HTTP thread, waits for
 * it to report its bind, then adds the lifecycle thread and discovery. stop() clears the shared
 * running flag first, then wakes and joins those threads before the remote session objects go.
 */
#include "server/QuorvinServer.h"

#include "DnsServiceRegistration.h"
#include "remote/RemoteCodeCoordinator.h"
#include "remote/RemoteSessionHost.h"
#include "support/Folders.h"
#include "support/TestTimings.h"

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Adds a slash just where one is needed: "/home/a" and "Music" give "/home/a/Music", while "/"
// gives "/Music". An empty base returns the leaf alone, a relative path.
std::string joinPath(const std::string& base, const std::string& leaf)
{
    if (base.empty() || base.back() == '/')
        return base + leaf;
    return base + "/" + leaf;
}
} // namespace

QuorvinServer::QuorvinServer(juce::File ringFile) : liveMic(std::move(ringFile))
{
    const char* home = std::getenv("HOME");
    recordingsPath = home != nullptr ? joinPath(joinPath(joinPath(home, "Music"), "Quorvin"), "Recordings")
                                     : std::string("./Recordings");
    // Flushed level by level before any take can be acknowledged in it.
    const FolderCreation recordings = createFolders(recordingsPath, 0755);
    // A failure here does not stop construction. logCallback cannot be assigned yet, so these
    // lines go to standard output.
    if (!recordings.exists)
        log("Could not create the recordings folder " + recordingsPath + "; takes cannot be stored.");
    else if (!recordings.flushed)
        log("Could not flush the new recordings folder " + recordingsPath + " to disk.");

    initIdentity();

    liveMic.setLogCallback([this](const std::string& line) { liveMicLogHook(line); });
}

QuorvinServer::~QuorvinServer()
{
    stop();
    // stop() returns early on a server that is not running, so the remote objects are released
    // here as well, the coordinator before the host.
    remoteCoordinator.reset();
    remoteHost.reset();
}

void QuorvinServer::log(const std::string& line)
{
    if (logCallback)
        logCallback(line);
    else
        std::cout << line << std::endl; // flushed: a helper's output is often a pipe or a file
}

void QuorvinServer::liveMicLogHook(const std::string& line)
{
    log("[Live Mic] " + line);
}

// ---- identity -------------------------------------------------------------------

std::string QuorvinServer::getConfigPath()
{
    const char* home = std::getenv("HOME");
    const std::string folder = home != nullptr ? joinPath(home, ".quorvin") : std::string("./.quorvin");
    // Mode 0700 keeps the folder to its owner, since the file in it holds the pairing token.
    if (!createFolders(folder, 0700).exists)
        log("[Config] Could not create the identity folder " + folder + "; the identity lasts for this run only.");
    return joinPath(folder, "config.json");
}

void QuorvinServer::initIdentity()
{
    const std::string path = getConfigPath();
    std::string error;
    if (identity_file::load(path, identity, error))
    {
        saveIdentity();
        return;
    }
    if (!error.empty())
        log("[Config] Failed to parse identity config: " + error);

    // Reached when no identity could be loaded. The new token replaces the old one, so clients
    // holding the earlier token get 401 from handleSessionValidate().
    identity.desktopId = generateUUID();
    identity.desktopName = localHostName();
    identity.pairingToken = generateToken();
    identity.createdAt = getIsoTime();
    saveIdentity();
}

void QuorvinServer::saveIdentity()
{
    identity_file::save(getConfigPath(), identity);
}

// ---- start and stop ---------------------------------------------------------------

bool QuorvinServer::start()
{
    if (running.load())
        return true;

    running = true;
    httpReady = false;
    httpFailed = false;
    {
        std::lock_guard<std::mutex> lock(httpServerMutex);
        httpStopRequested = false;
    }

    // Cleared before the thread exists; set afterwards, it could overwrite the true of a thread
    // that had already finished.
    httpThreadDone = false;
    httpThread = std::thread([this] {
        httpThreadFunc();
        httpThreadDone = true;
    });

    {
        std::unique_lock<std::mutex> lock(startMutex);
        static const auto bindWait = testtimings::get("httpBindWait", std::chrono::seconds(3));
        // The predicate covers a result that arrives before the wait begins. A timeout leaves
        // httpReady false and counts as a failed bind.
        startCondition.wait_for(lock, bindWait,
                                [this] { return httpReady.load() || httpFailed.load(); });
    }

    if (!httpReady.load())
    {
        running = false;
        // With running false again, stop() would return at once, so the HTTP thread is ended here.
        stopHttpThread();
        log("Quorvin Server could not bind HTTP port " + std::to_string(httpPort) + ".");
        return false;
    }

    lifecycleThread = std::thread([this] { lifecycleThreadFunc(); });
    startDiscoveryServices();
    log("Quorvin Server Started. HTTP Port: " + std::to_string(httpPort) + ". Bluetooth: "
        + (bluetoothEnabled ? "Enabled" : "Disabled"));
    return true;
}

void QuorvinServer::stop()
{
    if (!running.load())
        return;

    {
        // Changing the flag under clientsMutex means a waiter that tests it under that mutex
        // cannot miss the notification below.
        std::lock_guard<std::mutex> lock(clientsMutex);
        running = false;
    }
    lifecycleCondition.notify_all();

    discoveryRunning = false;
    if (discoverySocket >= 0)
        ::shutdown(discoverySocket, SHUT_RDWR);
    if (discoveryThread.joinable())
        discoveryThread.join();
    // Closed after the join, so the discovery thread cannot touch a descriptor number the system
    // has already reused.
    if (discoverySocket >= 0)
    {
        ::close(discoverySocket);
        discoverySocket = -1;
    }
    dnsServiceRef.reset(); // withdraws the service from the network
    // Runs after the reset, so request workers stop seeing the withdrawn name.
    publishAdvertisedHostName();

    stopHttpThread();
    if (lifecycleThread.joinable())
        lifecycleThread.join();

    remoteCoordinator.reset();
    if (remoteHost)
        remoteHost->close();

    log("Quorvin Server Stopped.");
}
