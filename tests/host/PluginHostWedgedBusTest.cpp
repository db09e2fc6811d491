// The built bundle loaded, its editor opened and closed and the module unloaded, round after
// round, in our raw VST3 host beside a session bus that never answers the connect (one whose
// backlog is full, a TCP peer that answers nothing, and one that takes a single connection
// and then wedges): what the process holds (descriptors, mappings, threads) stays flat
// whatever the number of rounds; and a child of a fork that unloads the module returns.

#include "RawHostMain.h"
#include "OpenEditor.h"
#include "UnansweringBus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace qvtest;

namespace
{
const std::string bundlePath = QV_PLUGIN_BUNDLE;

std::size_t entriesIn(const char* folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; ! error && it != end; it.increment(error))
        ++count;
    return count;
}

std::size_t mappingsNow()
{
    std::ifstream maps("/proc/self/maps");
    std::size_t count = 0;
    for (std::string line; std::getline(maps, line);)
        ++count;
    return count;
}

/** What the process holds: descriptors, mappings and threads. */
struct Held
{
    std::size_t descriptors = 0;
    std::size_t mappings = 0;
    std::size_t threads = 0;

    static Held now() { return { entriesIn("/proc/self/fd"), mappingsNow(), entriesIn("/proc/self/task") }; }
};

/** A joined thread may take a moment to leave the task list. */
Held settledHeld(std::size_t threadsAtMost)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Held held = Held::now();
    while (held.threads > threadsAtMost && std::chrono::steady_clock::now() < until)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held = Held::now();
    }
    return held;
}

/** Threads of the process blocked in connect() (what libdbus's blocking connect to a wedged
    bus leaves; no connect of the plug-in's own ever blocks). */
int threadsInConnect()
{
    int blocked = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; ! error && it != end; it.increment(error))
    {
        std::ifstream syscall(it->path() / "syscall");
        long number = -1;
        if (syscall >> number && number == SYS_connect)
            ++blocked;
    }
    return blocked;
}

/** Sets the session bus address for the scope. */
struct BusAddress
{
    explicit BusAddress(const std::string& address)
    {
        if (const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS"); before != nullptr)
            previous = before, hadOne = true;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~BusAddress()
    {
        if (hadOne)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    std::string previous;
    bool hadOne = false;
};

/** One round as a host does it: load, open the editor, let it run, close it, unload. */
/** One round as a host does it: load, open the editor, let it run, close it, unload. With
    untilConnectStuck the editor runs on until a connect of libdbus's waits on the bus (a
    loaded machine may take far longer than a round's run to get there), within a bound
    that only catches a connect that never comes. */
void openRunClose(const Vst3Module& module, CountingRunLoop& loop, int runMs, bool untilConnectStuck = false)
{
    OpenEditor editor;
    editor.open(module, loop);
    if (::testing::Test::HasFatalFailure())
        return;
    editor.run(loop, runMs);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (untilConnectStuck && threadsInConnect() != 1 && std::chrono::steady_clock::now() < until)
        editor.run(loop, runMs);
    editor.close(true, true);
}

void loadOpenCloseUnload(CountingRunLoop& loop, int runMs, bool untilConnectStuck = false)
{
    Vst3Module module(bundlePath);
    ASSERT_TRUE(module.isOpen()) << module.error();
    openRunClose(module, loop, runMs, untilConnectStuck);
    module.unload();
    loop.abandon();
}

/** Long enough for the editor's appearance watch to reach the bus. */
constexpr int runMs = 30;

constexpr int rounds = 200;
} // namespace

TEST(WedgedBus, RoundsOfLoadEditorAndUnloadLeaveNothingBehind)
{
    for (const auto& kind : UnansweringBus::everyKind())
    {
        SCOPED_TRACE(kind.name);
        auto wedged = kind.make();
        ASSERT_FALSE(wedged.address().empty()) << wedged.error();
        const BusAddress address(wedged.address());
        CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
        const Held first = settledHeld(0);
        // The first rounds pay for what stays once for the process: the loader's and the
        // libraries' own state and, of the bus that took one connection before it wedged,
        // the connect that got past the probe and was stuck at the unload.
        const bool wedgesAfterOne = kind.make == &UnansweringBus::unixRoomForOne;
        for (int round = 0; round < 3; ++round)
        {
            loadOpenCloseUnload(loop, runMs, wedgesAfterOne && round == 0);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        const Held before = settledHeld(first.threads);
        const auto began = std::chrono::steady_clock::now();
        for (int round = 0; round < rounds; ++round)
        {
            loadOpenCloseUnload(loop, runMs);
            if (::testing::Test::HasFatalFailure())
                return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const Held after = settledHeld(before.threads);
        std::printf("    %s: descriptors %zu, %zu after 3 rounds, %zu after %d more; mappings %zu, %zu, %zu; threads %zu, %zu, "
                    "%zu (%.1f s)\n",
                    kind.name, first.descriptors, before.descriptors, after.descriptors, rounds, first.mappings, before.mappings,
                    after.mappings, first.threads, before.threads, after.threads, seconds);
        EXPECT_LE(after.descriptors, before.descriptors);
        EXPECT_LE(after.mappings, before.mappings);
        EXPECT_LE(after.threads, first.threads);
        EXPECT_EQ(threadsInConnect(), 0);
        if (wedgesAfterOne)
        {
            // The one stuck connect's socket, and its stack (with its guard page) and at most
            // one heap arena of the C library's (two mappings each) that its thread's
            // allocations took while others ran.
            EXPECT_LE(after.descriptors, first.descriptors + 1);
            EXPECT_LE(after.mappings, first.mappings + 4);
        }
    }
}

TEST(WedgedBus, AChildOfAForkUnloadsTheModuleWhileItsParentsConnectIsStuck)
{
    // A host that forks with the module loaded while libdbus's connect is stuck (the bus took
    // the probe's connection, then wedged), and unloads the module in the child. All of it
    // happens in a child of the test's own (the host), whose child in turn unloads: the X
    // connections they share never meet the test's again.
    auto wedged = UnansweringBus::unixRoomForOne();
    ASSERT_FALSE(wedged.address().empty()) << wedged.error();
    const BusAddress address(wedged.address());
    std::fflush(nullptr);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0)
    {
        CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
        Vst3Module module(bundlePath);
        if (! module.isOpen())
            ::_exit(10);
        openRunClose(module, loop, runMs, true);
        if (::testing::Test::HasFailure())
            ::_exit(11);
        // The editor has gone; the connect still waits.
        if (threadsInConnect() != 1)
            ::_exit(12);
        const pid_t unloading = ::fork();
        if (unloading == 0)
        {
            module.unload();
            ::_exit(0);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(unloading, &status, WNOHANG) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ::kill(unloading, SIGKILL);
                ::waitpid(unloading, &status, 0);
                ::_exit(13);  // the child's unload hung
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (! WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ::_exit(14);
        // The parent's connect is still its own, and still waits.
        ::_exit(threadsInConnect() == 1 ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const char* const outcome[] = { "returned", "", "", "", "", "", "", "", "", "", "could not load the module", "could not open the editor",
                                    "no connect got stuck beside the bus", "the child's unload hung", "the child's unload failed",
                                    "the parent's connect was gone" };
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code < 16 ? outcome[code] : "");
}

int main(int argc, char** argv)
{
    return runRawHostTests(argc, argv);
}
