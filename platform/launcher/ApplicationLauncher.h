#pragma once

#include "DetachedProcess.h"

#include <string>
#include <vector>

namespace qvlauncher
{
/** The executable of an application bundle: "Contents/MacOS/" plus the bundle's name
    without its ".app" ending ("Quorvin Engine.app" runs "Contents/MacOS/Quorvin Engine"). */
std::string bundleExecutable(const std::string& bundlePath);

/** Opens application bundles in the background, as a desktop's launcher does, and reaps
    every program it started once that program ends, however it ends. One owner uses it
    from one thread; reapFinished is meant to be called regularly. */
class ApplicationLauncher
{
public:
    ApplicationLauncher() = default;
    /** Reaps what has ended. A program still running stays running. */
    ~ApplicationLauncher();

    /** Runs the bundle's executable detached (startDetached) with the given arguments;
        returns once its exec has happened or failed. */
    DetachedLaunch open(const std::string& bundlePath, const std::vector<std::string>& arguments);

    /** Collects the programs that have ended; never blocks. */
    int reapFinished() { return reaper.reapFinished(); }

    const std::vector<int>& runningPrograms() const { return reaper.running(); }

    ApplicationLauncher(const ApplicationLauncher&) = delete;
    ApplicationLauncher& operator=(const ApplicationLauncher&) = delete;

private:
    ChildReaper reaper;
};

/** Starts the on-demand launch agent with the given label for this user, waiting at most
    timeoutMs; true when the agent reported success. This system has no per-user launch
    agents, so there is never one to start and the caller opens the application itself. */
bool kickstartLaunchAgent(const std::string& label, int timeoutMs);
} // namespace qvlauncher
