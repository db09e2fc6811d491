// The desktop's own appearance settings through its portal, against a portal of the test's
// own on a private session bus: the three keys read once, SettingChanged followed while a
// watch lives, a portal that never answers, one that is absent or comes later, no bus at
// all, a bus that never answers the connect itself, and the settings file and environment
// overriding the portal.

#include "AppearanceFlags.h"
#include "BusConnector.h"
#include "DesktopAppearance.h"
#include "DesktopPortal.h"
#include "PortalSettingsConnection.h"
#include "FakePortal.h"
#include "PrivateSessionBus.h"
#include "ScopedEnv.h"
#include "UnansweringBus.h"
#include "WaitFor.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <time.h>

using qvplatform::currentPortalAppearance;
using qvplatform::currentPortalWatchState;
using qvplatform::PortalAppearanceWatch;
using qvtest::FakePortal;
using qvtest::flags;
using qvtest::PrivateSessionBus;
using qvtest::ScopedEnv;
using qvtest::UnansweringBus;
using qvtest::waitFor;

namespace
{
const char* const appearance = "org.freedesktop.appearance";

std::string flags(const qvplatform::PortalAppearance& a)
{
    std::string s;
    s += a.dark ? "D" : "-";
    s += a.increaseContrast ? "C" : "-";
    s += a.reduceMotion ? "M" : "-";
    return s;
}

/** The CPU time the process spends over the next ms of wall time. */
double processCpuMsOver(int ms)
{
    auto cpuMs = [] {
        timespec t {};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    };
    const double before = cpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return cpuMs() - before;
}

/** Waits until the watch's first read has settled. */
bool settled()
{
    return waitFor([] { return currentPortalWatchState().settled; }, 10000);
}

/** A bus of the test's own, the session bus of this process for the fixture's life. */
struct PortalBus : ::testing::Test
{
    PrivateSessionBus bus;
    std::unique_ptr<ScopedEnv> address;
    // Nothing of the tester's own desktop (settings file, words) may reach the results.
    ScopedEnv noWords { "QUORVIN_APPEARANCE", nullptr };
    ScopedEnv noConfig { "XDG_CONFIG_HOME", "/nonexistent-config" };

    void SetUp() override
    {
        ASSERT_TRUE(bus.isRunning()) << "dbus-daemon did not start";
        address = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    }
};
} // namespace

TEST_F(PortalBus, ReadsTheThreeAppearanceKeys)
{
    struct Case
    {
        std::vector<std::string> values;
        const char* expected;
    };
    const std::string ns = std::string(appearance) + "/";
    const Case cases[] = {
        { { ns + "color-scheme=u:1", ns + "contrast=u:1", ns + "reduced-motion=u:1" }, "DCM" },
        { { ns + "color-scheme=u:1", ns + "contrast=u:0", ns + "reduced-motion=u:0" }, "D--" },
        { { ns + "color-scheme=u:2", ns + "contrast=u:1" }, "-C-" },       // light; motion not set: no preference
        { { ns + "color-scheme=u:0", ns + "reduced-motion=u:1" }, "--M" },  // no preference is light
        { { ns + "color-scheme=u:7", ns + "contrast=u:2", ns + "reduced-motion=u:9" }, "---" },  // unknown values
        { { ns + "color-scheme=s:dark", ns + "contrast=i:1" }, "-C-" },    // a text is no number; int32 1 counts
        { { "org.gnome.desktop.interface/color-scheme=u:1" }, "---" },     // another namespace is not read
        { {}, "---" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        FakePortal portal(bus, false, c.values);
        ASSERT_TRUE(portal.isReady()) << portal.errorText();
        PortalAppearanceWatch watch;
        ASSERT_TRUE(settled());
        EXPECT_TRUE(currentPortalWatchState().connected);
        EXPECT_EQ(flags(currentPortalAppearance()), c.expected);
    }
}

TEST_F(PortalBus, FollowsSettingChangedWhileAWatchLives)
{
    FakePortal portal(bus, false, { std::string(appearance) + "/color-scheme=u:2" });
    ASSERT_TRUE(portal.isReady()) << portal.errorText();
    std::atomic<int> calls { 0 };
    {
        PortalAppearanceWatch watch([&calls] { ++calls; });
        ASSERT_TRUE(settled());
        EXPECT_EQ(flags(currentPortalAppearance()), "---");
        EXPECT_GE(calls.load(), 1);

        struct Step
        {
            const char* space;
            const char* key;
            const char* value;
            const char* expected;
        };
        const Step steps[] = {
            { appearance, "color-scheme", "u:1", "D--" },
            { appearance, "contrast", "u:1", "DC-" },
            { appearance, "reduced-motion", "u:1", "DCM" },
            { "org.gnome.desktop.interface", "color-scheme", "u:2", "DCM" },  // not the appearance namespace
            { appearance, "accent-color", "u:2", "DCM" },                      // a key we do not read
            { appearance, "color-scheme", "u:2", "-CM" },
            { appearance, "contrast", "u:0", "--M" },
            { appearance, "reduced-motion", "s:on", "---" },                   // not a number: no preference
        };
        for (const auto& step : steps)
        {
            SCOPED_TRACE(std::string(step.space) + " " + step.key + " " + step.value);
            const bool ours = std::string(step.space) == appearance && std::string(step.key) != "accent-color";
            const auto before = currentPortalWatchState().changes;
            const int callsBefore = calls.load();
            ASSERT_TRUE(portal.set(step.space, step.key, step.value));
            // A signal the watch ignores is followed by one for a key it reads that changes
            // nothing here: once that is in, the ignored one would have been too.
            if (! ours)
            {
                ASSERT_TRUE(portal.set(appearance, "reduced-motion", "u:1"));
            }
            // Every signal for one of our keys is published and reported.
            ASSERT_TRUE(waitFor([&] { return currentPortalWatchState().changes > before; }));
            EXPECT_GT(calls.load(), callsBefore);
            EXPECT_EQ(flags(currentPortalAppearance()), step.expected);
        }
        ASSERT_TRUE(portal.set(appearance, "color-scheme", "u:1"));
        ASSERT_TRUE(waitFor([] { return currentPortalAppearance().dark; }));
    }
    // Once the last watch is gone nothing follows the portal and no listener is called.
    EXPECT_FALSE(currentPortalWatchState().running);
    const int callsAfter = calls.load();
    ASSERT_TRUE(portal.set(appearance, "color-scheme", "u:2"));
    ASSERT_TRUE(portal.set(appearance, "contrast", "u:1"));
    EXPECT_EQ(flags(currentPortalAppearance()), "D--");
    EXPECT_EQ(calls.load(), callsAfter);

    // A new watch reads the portal afresh.
    PortalAppearanceWatch again;
    ASSERT_TRUE(settled());
    EXPECT_EQ(flags(currentPortalAppearance()), "-C-");
}

TEST_F(PortalBus, SeveralWatchesShareOneReaderUntilTheLastGoes)
{
    FakePortal portal(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
    ASSERT_TRUE(portal.isReady()) << portal.errorText();
    std::atomic<int> first { 0 };
    std::atomic<int> second { 0 };
    auto a = std::make_unique<PortalAppearanceWatch>([&first] { ++first; });
    ASSERT_TRUE(settled());
    {
        PortalAppearanceWatch b([&second] { ++second; });
        ASSERT_TRUE(portal.set(appearance, "contrast", "u:1"));
        ASSERT_TRUE(waitFor([] { return currentPortalAppearance().increaseContrast; }));
        EXPECT_GE(first.load(), 1);
        EXPECT_GE(second.load(), 1);
    }
    // The first watch still follows the portal after the second went.
    EXPECT_TRUE(currentPortalWatchState().running);
    const int secondAfter = second.load();
    ASSERT_TRUE(portal.set(appearance, "color-scheme", "u:2"));
    ASSERT_TRUE(waitFor([] { return ! currentPortalAppearance().dark; }));
    EXPECT_EQ(second.load(), secondAfter);
    a.reset();
    EXPECT_FALSE(currentPortalWatchState().running);
}

TEST_F(PortalBus, APortalThatNeverAnswersCountsAsNoPreference)
{
    // First a portal that says dark, so that the silent one starts from a stale value.
    {
        FakePortal answering(bus, false, { std::string(appearance) + "/color-scheme=u:1", std::string(appearance) + "/contrast=u:1" });
        ASSERT_TRUE(answering.isReady()) << answering.errorText();
        PortalAppearanceWatch watch;
        ASSERT_TRUE(settled());
        ASSERT_EQ(flags(currentPortalAppearance()), "DC-");
    }
    FakePortal silent(bus, true, { std::string(appearance) + "/color-scheme=u:1" });
    ASSERT_TRUE(silent.isReady()) << silent.errorText();
    {
        PortalAppearanceWatch watch;
        // Reading meanwhile never waits for the portal.
        (void) qvplatform::readDesktopAppearance();
        ASSERT_TRUE(settled());
        EXPECT_TRUE(currentPortalWatchState().connected);
        EXPECT_EQ(flags(currentPortalAppearance()), "---");
        // Its signals are still followed.
        ASSERT_TRUE(silent.set(appearance, "reduced-motion", "u:1"));
        ASSERT_TRUE(waitFor([] { return currentPortalAppearance().reduceMotion; }));
        // The watch goes while the portal holds calls: this returns (the test would hang otherwise).
    }
    EXPECT_FALSE(currentPortalWatchState().running);
}

TEST_F(PortalBus, AnAbsentPortalCountsAsNoPreference)
{
    {
        FakePortal answering(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
        ASSERT_TRUE(answering.isReady()) << answering.errorText();
        PortalAppearanceWatch watch;
        ASSERT_TRUE(settled());
        ASSERT_TRUE(currentPortalAppearance().dark);
    }
    // The portal has gone from the bus.
    PortalAppearanceWatch watch;
    ASSERT_TRUE(settled());
    EXPECT_TRUE(currentPortalWatchState().connected);
    EXPECT_EQ(flags(currentPortalAppearance()), "---");

    // One that starts later (on demand, or again after it ended) is read as it appears.
    const std::string ns = std::string(appearance) + "/";
    {
        FakePortal late(bus, false, { ns + "color-scheme=u:1", ns + "reduced-motion=u:1" });
        ASSERT_TRUE(late.isReady()) << late.errorText();
        ASSERT_TRUE(waitFor([] { return flags(currentPortalAppearance()) == "D-M"; }));
    }
    FakePortal again(bus, false, { ns + "contrast=u:1" });
    ASSERT_TRUE(again.isReady()) << again.errorText();
    ASSERT_TRUE(waitFor([] { return flags(currentPortalAppearance()) == "-C-"; }));
}

TEST(DesktopPortal, NoSessionBusCountsAsNoPreference)
{
    const ScopedEnv noRuntime("XDG_RUNTIME_DIR", "/nonexistent-runtime");
    for (const char* address : { "unix:path=/nonexistent-folder/bus", "", "not-an-address" })
    {
        SCOPED_TRACE(address);
        const ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
        PortalAppearanceWatch watch;
        ASSERT_TRUE(settled());
        EXPECT_FALSE(currentPortalWatchState().connected);
        EXPECT_EQ(flags(currentPortalAppearance()), "---");
    }
}

TEST_F(PortalBus, ABusThatNeverAnswersTheConnectHoldsUpNoWatch)
{
    // A dark portal first, so that what follows starts from a stale value.
    {
        FakePortal dark(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
        ASSERT_TRUE(dark.isReady()) << dark.errorText();
        PortalAppearanceWatch watch;
        ASSERT_TRUE(settled());
        ASSERT_TRUE(currentPortalAppearance().dark);
    }
    for (const auto& kind : UnansweringBus::everyKind())
    {
        SCOPED_TRACE(kind.name);
        auto wedged = kind.make();
        ASSERT_FALSE(wedged.address().empty()) << wedged.error();
        const ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", wedged.address().c_str());
        const int connectingBefore = qvplatform::BusConnector::instance().attemptsConnecting();
        // libdbus connects only to an address that took a connection of ours: a bus that
        // never does is never given to it. One that took the probe's and then wedged leaves
        // libdbus's connect stuck: that one, and never a second.
        const int stuck = kind.make == &UnansweringBus::unixRoomForOne ? 1 : 0;
        for (int round = 0; round < 3; ++round)
        {
            SCOPED_TRACE(round);
            using Clock = std::chrono::steady_clock;
            auto began = Clock::now();
            auto watch = std::make_unique<PortalAppearanceWatch>();
            const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            // No connection, and after the time a portal has to answer, no preference: light.
            ASSERT_TRUE(settled());
            const double settledMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            EXPECT_FALSE(currentPortalWatchState().connected);
            EXPECT_EQ(flags(currentPortalAppearance()), "---");
            began = Clock::now();
            watch.reset();
            const double closeMs = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            EXPECT_LT(openMs, 100.0);
            EXPECT_LT(closeMs, 100.0);
            EXPECT_FALSE(currentPortalWatchState().running);
            std::printf("    %s, watch %d: made in %.2f ms, light after %.0f ms, gone in %.2f ms\n", kind.name, round + 1, openMs,
                        settledMs, closeMs);
            EXPECT_EQ(qvplatform::BusConnector::instance().attemptsConnecting(), connectingBefore + stuck);
            EXPECT_EQ(qvplatform::BusConnector::instance().callersProbing(), 0);
        }
    }
    // A bus that answers again is connected to as before.
    FakePortal dark(bus, false, { std::string(appearance) + "/color-scheme=u:1" });
    ASSERT_TRUE(dark.isReady()) << dark.errorText();
    PortalAppearanceWatch watch;
    ASSERT_TRUE(settled());
    EXPECT_TRUE(currentPortalWatchState().connected);
    EXPECT_TRUE(currentPortalAppearance().dark);
}

TEST(DesktopPortal, AProcessThatExitsWhileTheConnectWaitsEndsAtOnce)
{
    // A host that quits with an editor open: the watch and the connect still waiting end
    // with the process, which neither hangs nor is terminated for a thread left joinable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& kind : UnansweringBus::everyKind())
    {
        SCOPED_TRACE(kind.name);
        auto wedged = kind.make();
        ASSERT_FALSE(wedged.address().empty()) << wedged.error();
        const ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", wedged.address().c_str());
        const auto began = std::chrono::steady_clock::now();
        // The watch waits on the probe, or on libdbus's connect once the bus took the probe's.
        auto waiting = [] {
            auto& connector = qvplatform::BusConnector::instance();
            return connector.callersProbing() + connector.attemptsConnecting() == 1;
        };
        EXPECT_EXIT(
            {
                new PortalAppearanceWatch;  // never destroyed, as an editor left open
                waitFor(waiting, 5000);
                std::exit(waiting() ? 7 : 8);
            },
            ::testing::ExitedWithCode(7), "");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        EXPECT_LT(ms, 2000.0);
        std::printf("    %s: the process exited in %.0f ms with its connect still waiting\n", kind.name, ms);
    }
}

TEST(DesktopPortal, AChildOfAForkNeitherWaitsForNorTakesOverWhatItsParentStarted)
{
    // A host that forks while a watch waits on libdbus's connect (a bus that took the
    // probe's connection and wedged): in the child that connect is not there. The child's
    // end of the watch returns, its own watch probes afresh, and the parent's connect is
    // still the parent's when the child is gone.
    auto wedged = UnansweringBus::unixRoomForOne();
    ASSERT_FALSE(wedged.address().empty()) << wedged.error();
    const ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", wedged.address().c_str());
    auto& connector = qvplatform::BusConnector::instance();
    auto watch = std::make_unique<PortalAppearanceWatch>();
    ASSERT_TRUE(waitFor([&] { return connector.attemptsConnecting() == 1; }));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        int code = 0;
        if (connector.attemptsConnecting() != 0)
            code |= 1;  // the parent's connect counted as the child's
        watch.reset();  // joins nothing of the parent's
        if (currentPortalWatchState().running)
            code |= 2;
        {
            PortalAppearanceWatch own;
            // The backlog is full again: the child's watch waits on its own probe.
            if (! waitFor([&] { return connector.callersProbing() == 1; }))
                code |= 4;
            if (connector.attemptsConnecting() != 0)
                code |= 8;
        }
        if (connector.callersProbing() != 0)
            code |= 16;
        ::_exit(code);
    }
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20000);
    if (! ended)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child's status " << status;
    EXPECT_EQ(connector.attemptsConnecting(), 1);
    EXPECT_TRUE(currentPortalWatchState().running);
    // Nothing the child did woke the parent's watch: it still sleeps (a watch woken with
    // nothing to do would spin).
    const double cpuMs = processCpuMsOver(500);
    EXPECT_LT(cpuMs, 50.0) << "the parent's watch is busy";
    watch.reset();
    EXPECT_FALSE(currentPortalWatchState().running);
    EXPECT_EQ(connector.attemptsConnecting(), 1);  // taken over by the next watch of the address
}

TEST(DesktopPortal, OnlyAddressesThatConnectWithinBoundsAreTried)
{
    struct Case
    {
        const char* address;
        bool tried;
    };
    for (const Case c : { Case { "unix:path=/run/user/1000/bus", true }, Case { "unix:abstract=/tmp/dbus-x", true },
                          Case { "tcp:host=127.0.0.1,port=4000", true }, Case { "tcp:host=%3a%3a1,port=4000", true },
                          Case { "tcp:host=localhost,port=4000", true }, Case { "tcp:port=4000", true },
                          Case { "nonce-tcp:host=127.0.0.1,port=4000,noncefile=/tmp/n", true },
                          Case { "unix:path=/a;tcp:host=10.0.0.2,port=1", true },
                          // A name waits on the resolver; the others start programs.
                          Case { "tcp:host=bus.example.org,port=4000", false },
                          Case { "unix:path=/a;tcp:host=bus.example.org,port=1", false }, Case { "autolaunch:", false },
                          Case { "unixexec:path=/bin/true", false }, Case { "", false }, Case { "not-an-address", false } })
    {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(qvplatform::BusConnector::connectsWithinBounds(c.address), c.tried);
    }
}

TEST(DesktopPortal, SessionBusAddress)
{
    char pattern[] = "/tmp/runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string runtime = pattern;
    {
        const ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", nullptr);
        const ScopedEnv dir("XDG_RUNTIME_DIR", runtime.c_str());
        // No socket there yet: nothing is started to make a bus.
        EXPECT_EQ(qvplatform::sessionBusAddress(), "");
        {
            std::ofstream notASocket(runtime + "/bus");
        }
        EXPECT_EQ(qvplatform::sessionBusAddress(), "");
        ::unlink((runtime + "/bus").c_str());

        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un where {};
        where.sun_family = AF_UNIX;
        const std::string socketPath = runtime + "/bus";
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        EXPECT_EQ(qvplatform::sessionBusAddress(), "unix:path=" + socketPath);
        {
            // The variable wins over the runtime folder.
            const ScopedEnv set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/elsewhere/bus");
            EXPECT_EQ(qvplatform::sessionBusAddress(), "unix:path=/elsewhere/bus");
        }
        {
            const ScopedEnv relative("XDG_RUNTIME_DIR", "relative/folder");
            EXPECT_EQ(qvplatform::sessionBusAddress(), "");
        }
        ::close(fd);
        ::unlink(socketPath.c_str());
    }
    ::rmdir(runtime.c_str());
}

TEST_F(PortalBus, SettingsFileAndEnvironmentOverrideThePortal)
{
    char pattern[] = "/tmp/config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string config = pattern;
    ASSERT_EQ(::mkdir((config + "/quorvin").c_str(), 0700), 0);
    const std::string file = config + "/quorvin/appearance.conf";
    const ScopedEnv home("XDG_CONFIG_HOME", config.c_str());

    const std::string ns = std::string(appearance) + "/";
    FakePortal portal(bus, false, { ns + "color-scheme=u:1", ns + "contrast=u:1", ns + "reduced-motion=u:0" });
    ASSERT_TRUE(portal.isReady()) << portal.errorText();
    PortalAppearanceWatch watch;
    ASSERT_TRUE(settled());

    struct Case
    {
        const char* fileText;  // nullptr: no file
        const char* words;     // nullptr: variable unset
        const char* expected;  // dark, reduce transparency, contrast, motion
    };
    const Case cases[] = {
        { nullptr, nullptr, "D-C-" },                               // the portal alone
        { "dark = false\n", nullptr, "--C-" },                      // the file overrides one key
        { "reduceTransparency = yes\nreduceMotion = on\n", nullptr, "DTCM" },  // and adds what the portal lacks
        { "increaseContrast = off\n", "dark", "D---" },
        { "# nothing\n", "light,no-increase-contrast", "----" },   // the words override both
        { nullptr, "reduce-transparency", "DTC-" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.expected);
        if (c.fileText != nullptr)
        {
            std::ofstream out(file, std::ios::trunc);
            out << c.fileText;
        }
        else
        {
            ::unlink(file.c_str());
        }
        const ScopedEnv words("QUORVIN_APPEARANCE", c.words);
        EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), c.expected);
    }

    // A change at the portal shows through where no override stands.
    {
        std::ofstream out(file, std::ios::trunc);
        out << "reduceTransparency = yes\n";
    }
    ASSERT_TRUE(portal.set(appearance, "color-scheme", "u:2"));
    ASSERT_TRUE(waitFor([] { return ! currentPortalAppearance().dark; }));
    EXPECT_EQ(flags(qvplatform::readDesktopAppearance()), "-TC-");

    ::unlink(file.c_str());
    ::rmdir((config + "/quorvin").c_str());
    ::rmdir(config.c_str());
}
