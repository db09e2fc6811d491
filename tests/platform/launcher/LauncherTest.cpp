// The launcher layer: detached start of an application bundle's executable, reaping,
// exec failures reported back, and the loaded module's own path.

#include "ApplicationLauncher.h"
#include "BackgroundReaper.h"
#include "ModulePath.h"
#include "ForkCount.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace qvlauncher;

namespace
{
/** A fresh folder holding "Probe Engine.app" with the probe as its executable. */
struct ProbeBundle
{
    fs::path root;
    fs::path bundle;

    ProbeBundle()
    {
        char pattern[] = "/tmp/launcher test XXXXXX";
        root = ::mkdtemp(pattern);
        bundle = root / "Probe Engine.app";
        fs::create_directories(bundle / "Contents" / "MacOS");
        fs::copy_file(QV_LAUNCH_PROBE, bundle / "Contents" / "MacOS" / "Probe Engine");
    }
    ~ProbeBundle() { fs::remove_all(root); }
};

std::multimap<std::string, std::string> readReport(const fs::path& path)
{
    std::multimap<std::string, std::string> fields;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        const auto space = line.find(' ');
        fields.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return fields;
}

/** Polls until check() holds, for at most ten seconds. */
template <typename Check>
bool eventually(Check check)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (! check())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> ownDescriptors()
{
    std::vector<std::string> fds;
    if (DIR* dir = ::opendir("/proc/self/fd"))
    {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
                fds.push_back(entry->d_name);
        ::closedir(dir);
    }
    return fds;
}

/** Our children that the kernel lists for every thread of this process. */
std::vector<int> ownChildren()
{
    std::vector<int> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
    {
        std::ifstream in(task.path() / "children");
        int pid = 0;
        while (in >> pid)
            children.push_back(pid);
    }
    return children;
}

/** True while the kernel lists pid at all: running, or ended and not yet reaped (a zombie). */
bool processExists(int pid)
{
    return fs::exists("/proc/" + std::to_string(pid));
}

/** The kernel's state letter of pid: 'R' or 'S' while it runs, 'Z' for a zombie; 0 once
    it has been reaped. */
char processState(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}
} // namespace

TEST(Launcher, BundleExecutable)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { "/a/Quorvin Engine.app", "/a/Quorvin Engine.app/Contents/MacOS/Quorvin Engine" },
        { "/a/Quorvin Engine.app/", "/a/Quorvin Engine.app/Contents/MacOS/Quorvin Engine" },
        { "/a/Tool", "/a/Tool/Contents/MacOS/Tool" },
        { "/a/.app", "/a/.app/Contents/MacOS/.app" },
    };
    for (const auto& [bundle, executable] : cases)
        EXPECT_EQ(bundleExecutable(bundle), executable) << bundle;
}

TEST(Launcher, OwnModulePathIsThisProgram)
{
    char self[PATH_MAX] = {};
    ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
    EXPECT_EQ(ownModulePath(), self);
}

// A module's own threads may ask for its path while the module is unloaded (its destructors run
// under the loader's lock): the unload returns, and a loaded module knows its own file. The
// unload runs in a child, so that a hang is caught by the bound and ends only the child.
TEST(Launcher, AModuleKnowsItsPathAndAsksItWhileUnloadingWithoutHanging)
{
    char module[PATH_MAX] = {};
    ASSERT_NE(::realpath(QV_MODULE_PATH_MODULE, module), nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        void* handle = ::dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            ::_exit(2);
        auto* ownPath = reinterpret_cast<const char* (*)()>(::dlsym(handle, "moduleOwnPath"));
        if (ownPath == nullptr || std::string(ownPath()) != module)
            ::_exit(3);
        ::dlclose(handle);
        ::_exit(0);
    }
    int status = 0;
    bool ended = false;
    // Only a hang is caught: the child has a minute for a load and an unload.
    for (int i = 0; i < 6000 && ! ended; ++i)
    {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (! ended)
            ::usleep(10000);
    }
    if (! ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the module's unload never returned";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not loaded, 3: its path was not its file";
}

TEST(Launcher, NoLaunchAgentsHere)
{
    EXPECT_FALSE(kickstartLaunchAgent("com.quorvin.engine", 2000));
}

TEST(Launcher, OpensTheBundleDetachedAndReapsIt)
{
    ProbeBundle probe;
    const fs::path report = probe.root / "report";

    // What a host may have set for itself must not reach the program: a blocked signal, an
    // ignored one, and a descriptor without close-on-exec.
    sigset_t usr1, previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous), 0);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    const int stray = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(stray, 0);

    ApplicationLauncher launcher;
    const auto launch = launcher.open(probe.bundle.string(), { report.string(), "wait", "two words", "--plugin-managed" });

    ::close(stray);
    std::signal(SIGPIPE, oldPipe);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    ASSERT_TRUE(launch.started) << launch.failedStep << " " << launch.error;
    ASSERT_GT(launch.pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
    const auto fields = readReport(report);

    std::vector<std::string> args;
    for (auto [it, end] = fields.equal_range("arg"); it != end; ++it)
        args.push_back(it->second);
    const std::string executable = (probe.bundle / "Contents/MacOS/Probe Engine").string();
    EXPECT_EQ(args, (std::vector<std::string> { executable, report.string(), "wait", "two words", "--plugin-managed" }));
    const auto pid = std::to_string(launch.pid);
    EXPECT_EQ(fields.find("pid")->second, pid);
    EXPECT_EQ(fields.find("sid")->second, pid);   // a session of its own
    EXPECT_EQ(fields.find("pgid")->second, pid);
    EXPECT_EQ(fields.find("ppid")->second, std::to_string(::getpid()));
    EXPECT_EQ(fields.find("cwd")->second, "/");
    std::map<std::string, std::string> fds;
    for (auto [it, end] = fields.equal_range("fd"); it != end; ++it)
    {
        const auto space = it->second.find(' ');
        fds[it->second.substr(0, space)] = it->second.substr(space + 1);
    }
    EXPECT_EQ(fds, (std::map<std::string, std::string> { { "0", "/dev/null" }, { "1", "/dev/null" }, { "2", "/dev/null" } }));
    EXPECT_EQ(fields.find("sigblk")->second, "0000000000000000");
    EXPECT_EQ(fields.find("sigign")->second, "0000000000000000");

    // Running: nothing to reap. Killed: reaped, not left as a zombie.
    EXPECT_EQ(launcher.reapFinished(), 0);
    EXPECT_EQ(launcher.runningPrograms(), std::vector<int> { launch.pid });
    ASSERT_EQ(::kill(launch.pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] {
        launcher.reapFinished();
        return launcher.runningPrograms().empty();
    }));
    EXPECT_FALSE(processExists(launch.pid));
}

TEST(Launcher, ExecFailuresComeBackAndLeaveNoChild)
{
    ProbeBundle probe;
    const fs::path plain = probe.root / "Plain.app";
    fs::create_directories(plain / "Contents/MacOS");
    std::ofstream(plain / "Contents/MacOS/Plain") << "not a program\n";
    ::chmod((plain / "Contents/MacOS/Plain").c_str(), 0644);
    const fs::path folder = probe.root / "Folder.app";
    fs::create_directories(folder / "Contents/MacOS/Folder");

    const std::vector<std::tuple<fs::path, int, const char*>> cases {
        { probe.root / "Missing.app", ENOENT, "missing" },
        { plain, EACCES, "not executable" },
        { folder, EACCES, "a folder" },
    };
    ApplicationLauncher launcher;
    for (const auto& [bundle, error, what] : cases)
    {
        const auto launch = launcher.open(bundle.string(), { "--plugin-managed" });
        EXPECT_FALSE(launch.started) << what;
        EXPECT_EQ(launch.failedStep, "exec") << what;
        EXPECT_EQ(launch.error, error) << what;
        EXPECT_EQ(launch.pid, -1) << what;
    }
    EXPECT_TRUE(launcher.runningPrograms().empty());
    EXPECT_TRUE(ownChildren().empty());
}

TEST(Launcher, TwentyLaunchesLeaveNoZombieAndNoDescriptor)
{
    ProbeBundle probe;
    ApplicationLauncher launcher;
    const auto before = ownDescriptors();
    for (int i = 0; i < 20; ++i)
    {
        const fs::path report = probe.root / ("report-" + std::to_string(i));
        const auto launch = launcher.open(probe.bundle.string(), { report.string() });
        ASSERT_TRUE(launch.started) << i;
        ASSERT_TRUE(eventually([&] { return fs::exists(report); })) << i;
        // None of the descriptors of the earlier launches reached this one.
        size_t count = 0;
        for (const auto& [key, value] : readReport(report))
            count += key == "fd" ? 1 : 0;
        EXPECT_EQ(count, 3u) << i;
    }
    EXPECT_TRUE(eventually([&] {
        launcher.reapFinished();
        return launcher.runningPrograms().empty();
    }));
    EXPECT_TRUE(ownChildren().empty());
    EXPECT_EQ(ownDescriptors(), before);
}

TEST(Launcher, StartsWithoutForkingTheCaller)
{
    ProbeBundle probe;
    ApplicationLauncher launcher;
    const int before = qvtest::forksSoFar();
    const fs::path report = probe.root / "report";
    const auto launch = launcher.open(probe.bundle.string(), { report.string() });
    ASSERT_TRUE(launch.started) << launch.failedStep << " " << launch.error;
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }));
    const auto failed = launcher.open((probe.root / "Missing.app").string(), {});
    EXPECT_EQ(failed.failedStep, "exec");
    EXPECT_EQ(qvtest::forksSoFar(), before);
    EXPECT_TRUE(eventually([&] {
        launcher.reapFinished();
        return launcher.runningPrograms().empty();
    }));
}

TEST(Launcher, BackgroundReaperCollectsWhatNobodyPolls)
{
    ProbeBundle probe;
    BackgroundReaper reaper;
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i)
    {
        const auto launch = startDetached((probe.bundle / "Contents/MacOS/Probe Engine").string(),
                                          { (probe.root / ("report-" + std::to_string(i))).string() });
        ASSERT_TRUE(launch.started) << i;
        reaper.adopt(launch.pid);
        pids.push_back(launch.pid);
    }
    EXPECT_TRUE(eventually([&] { return reaper.pending() == 0; }));
    EXPECT_TRUE(ownChildren().empty());
    for (const int pid : pids)
        EXPECT_FALSE(processExists(pid)) << pid;

    // A child that runs on when the reaper goes is left alone, and nothing waits for it.
    const auto waiting = startDetached((probe.bundle / "Contents/MacOS/Probe Engine").string(),
                                       { (probe.root / "report-wait").string(), "wait" });
    ASSERT_TRUE(waiting.started);
    {
        BackgroundReaper shortLived;
        shortLived.adopt(waiting.pid);
        EXPECT_EQ(shortLived.pending(), 1u);
    }
    // Still running, not killed into a zombie: it ends by the signal sent now, and by no
    // other (a child killed before would report SIGKILL).
    const char state = processState(waiting.pid);
    EXPECT_TRUE(state != '\0' && state != 'Z' && state != 'X') << "state " << state;
    ASSERT_EQ(::kill(waiting.pid, SIGTERM), 0);
    siginfo_t ended {};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(waiting.pid), &ended, WEXITED | WNOWAIT), 0); // leaves it to reap
    EXPECT_EQ(ended.si_code, CLD_KILLED);
    EXPECT_EQ(ended.si_status, SIGTERM);
    ChildReaper last;
    last.adopt(waiting.pid);
    EXPECT_TRUE(eventually([&] { return last.reapFinished() == 1; }));
}
