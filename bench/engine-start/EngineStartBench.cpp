// engine-start: how long a DAW waits from the first prepareToPlay of Quorvin to "Engine
// Connected", with no engine running (split into the 1.5 s wish delay, the launch, the
// engine's own start-up and the registration) and with an engine already running; beside
// it the engine's start-up on its own and, as the floor, a bare JUCE program's. Then the
// lease's pace and the unloading of the last instance, against a healthy and a hung
// engine (Unloading.h).
//
// Runs in a private network and mount namespace of its own (root needed): port 8080, /tmp
// and /var/tmp (the engine's single-instance lock) belong to this run alone.

#include "NoDisplay.h"
#include "PluginHost.h"
#include "PrivateWorld.h"
#include "Unloading.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Splits the plug-in's wait into stages by putting two sources on one steady clock: the log lines
// the plug-in writes to standard error, caught by a pipe, and HTTP polls of the engine's status
// route. Reference starts of the bare program and of the engine alone come first, then cold and
// warm starts in pairs, each pair sharing one engine that is ended before the next. Medians are
// printed last, followed by the unloading report, whose result sets the exit code. Child processes
// get this environment unchanged.
extern char** environ;

namespace
{
using clock_type = std::chrono::steady_clock;

// The earlier time comes first; swapped arguments give a negative result.
double msSince(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/** The plug-in's log (our standard error), line by line with the time each line arrived. */
class LogTap
{
public:
    // Puts a pipe in place of descriptor 2 for the whole process, so it has to be built before the
    // plug-in writes the lines that main waits for. If no pipe can be made, standard error stays
    // as it was and waitFor finds nothing.
    LogTap()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        original = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        // The descriptor is captured by value because fds is gone once the constructor returns.
        reader = std::thread([this, fd = fds[0]] {
            std::string pending;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            {
                // A read may end in the middle of a line, so the rest is kept for the next one:
                // "ab\ncd" stores "ab" and leaves "cd" pending.
                pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find('\n')) != std::string::npos)
                {
                    // The time is taken under the lock, once the newline has been read, so lines
                    // stay in order of arrival and waitFor's first match is the earliest.
                    const std::lock_guard<std::mutex> guard(lock);
                    lines.emplace_back(clock_type::now(), pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            ::close(fd);
        });
        reader.detach();
    }

    /** The arrival time of the first line after since that starts with text. */
    bool waitFor(const std::string& text, clock_type::time_point since, clock_type::time_point& at, int timeoutMs = 30000)
    {
        const auto end = clock_type::now() + std::chrono::milliseconds(timeoutMs);
        // Lines are kept after a match, so one that arrived before this call is still found if it
        // is not older than since. The lock is let go before each sleep so that the reader thread
        // can add lines.
        while (clock_type::now() < end)
        {
            {
                const std::lock_guard<std::mutex> guard(lock);
                for (const auto& [t, line] : lines)
                    if (t >= since && line.rfind(text, 0) == 0)
                    {
                        at = t;
                        return true;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Writes straight to standard output, because descriptor 2 now feeds the tap and a report sent
    // there would end up among the log lines. The empty branch only uses up the result of write.
    void print(const char* text) const
    {
        if (::write(1, text, std::strlen(text)) < 0)
        {
        }
    }

private:
    int original = -1;
    std::thread reader;
    std::mutex lock;
    std::vector<std::pair<clock_type::time_point, std::string>> lines;
};

// True only for a 200 from the status route. The timeouts, 200 ms to connect and 500 ms to read,
// keep one poll short when nothing answers.
bool engineAnswers(int* clients = nullptr)
{
    httplib::Client client("127.0.0.1", 8080);
    client.set_connection_timeout(0, 200000);
    client.set_read_timeout(0, 500000);
    auto result = client.Get("/api/v1/status");
    if (! result || result->status != 200)
        return false;
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object, so
    // the count becomes -1, as it does when the field is absent.
    if (clients != nullptr)
    {
        const auto doc = nlohmann::json::parse(result->body, nullptr, false);
        *clients = doc.is_object() && doc.contains("engineClientCount") ? doc["engineClientCount"].get<int>() : -1;
    }
    return true;
}

// Sets at only on success, and after the check has returned, so the time includes that last check.
// The deadline is tested between checks; one already under way can run past it.
template <typename Check>
bool pollUntil(Check check, clock_type::time_point& at, int timeoutMs = 30000)
{
    const auto end = clock_type::now() + std::chrono::milliseconds(timeoutMs);
    while (clock_type::now() < end)
    {
        if (check())
        {
            at = clock_type::now();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Starts a program by path, with no PATH search, and returns its pid or -1. Standard input and
// error go to /dev/null, so the child's messages cannot get into the tapped log; output goes to
// stdoutFd, or to /dev/null if that is negative. The caller has to reap the child.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int stdoutFd)
{
    std::vector<char*> argv { const_cast<char*>(program.c_str()) };
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The pid is not defined after a failed spawn, so it is set back to -1 for the callers' tests.
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Takes a copy, so the caller's order is kept. Five values give index 2, three give index 1, and
// an empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

/** Spawn to "ready" on its standard output. */
double bareJuceStart()
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const auto start = clock_type::now();
    // The parent closes its own write end right after this; otherwise the read below would never
    // see the end of the pipe if the child failed to start or quit without writing.
    const pid_t pid = spawn(QV_BARE_JUCE_APP, {}, fds[1]);
    ::close(fds[1]);
    char buffer[16];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    const auto ready = clock_type::now();
    ::close(fds[0]);
    int status = 0;
    // Waiting for the exit reaps the child and keeps it from running on into the next measurement.
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return n > 0 ? msSince(start, ready) : -1;
}

/** Spawn to the first 200 from its status route. */
double engineAloneStart(const std::string& engine)
{
    const auto start = clock_type::now();
    const pid_t pid = spawn(engine, { "--plugin-managed", "--disable-bluetooth" }, -1);
    clock_type::time_point up;
    const bool ok = pid > 0 && pollUntil([] { return engineAnswers(); }, up);
    // Stops the engine even if it never answered, and waits until it has exited, so that it no
    // longer holds port 8080 when the next start is timed.
    if (pid > 0)
    {
        ::kill(pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return ok ? msSince(start, up) : -1;
}

// One cold start in milliseconds. The first four stages meet end to end, so within one run they
// add up to total.
struct ColdRun
{
    double wish, launch, engineStart, registration, total;
};
} // namespace

int main()
{
    if (! qvbench::enterPrivateWorld())
        return 1;
    qvtest::detachFromDisplays();
    // Placed ahead of any plug-in loading, so that no plug-in log line is missed.
    LogTap log;
    juce::ScopedJuceInitialiser_GUI juce;
    const std::string bundle = QV_PLUGIN_BUNDLE;
    const std::string engine = bundle + "/Contents/Helpers/Quorvin Engine.app/Contents/MacOS/Quorvin Engine";
    constexpr int runs = 3;
    char line[512];

    std::vector<double> bare, alone;
    // The two starts alternate, so a slow spell of the machine falls on both rather than on one.
    for (int i = 0; i < 5; ++i)
    {
        bare.push_back(bareJuceStart());
        alone.push_back(engineAloneStart(engine));
    }

    std::vector<ColdRun> cold;
    std::vector<double> warmWish, warmRegistration, warmTotal;
    for (int i = 0; i < runs; ++i)
    {
        // No engine running: the plug-in launches it.
        juce::String error;
        auto plugin = qvtest::loadPlugin(bundle, 48000.0, 512, error);
        if (plugin == nullptr)
        {
            std::snprintf(line, sizeof line, "cannot load %s: %s\n", bundle.c_str(), error.toRawUTF8());
            log.print(line);
            return 1;
        }
        // Taken just before prepareToPlay and used as the lower bound of each log search, which
        // keeps lines of earlier runs from matching.
        const auto t0 = clock_type::now();
        plugin->prepareToPlay(48000.0, 512);
        clock_type::time_point attempt, launched, listening, connected;
        // The waits follow the order of the stages, and the first failure skips the rest. The time
        // points after it are then unset, so ok is tested before they are subtracted.
        bool ok = log.waitFor("Quorvin engine: Starting Engine...", t0, attempt)
                  && log.waitFor("Quorvin engine launch: Bundled helper opened", t0, launched)
                  && pollUntil([] { return engineAnswers(); }, listening)
                  && log.waitFor("Quorvin engine: Engine Connected", t0, connected);
        if (! ok)
        {
            log.print("the engine did not come up\n");
            return 1;
        }
        cold.push_back({ msSince(t0, attempt), msSince(attempt, launched), msSince(launched, listening),
                         msSince(listening, connected), msSince(t0, connected) });
        plugin.reset();
        clock_type::time_point idle;
        // Waits for the first instance to drop its request before the second is loaded, so the two
        // do not overlap.
        log.waitFor("Quorvin engine: Not requested", t0, idle);

        // The engine still runs: a new instance finds it.
        plugin = qvtest::loadPlugin(bundle, 48000.0, 512, error);
        const auto t1 = clock_type::now();
        plugin->prepareToPlay(48000.0, 512);
        // No launch line is awaited here, so probe and registration are measured as one stage.
        // Searching from t1 passes over the "Engine Connected" of the cold start.
        ok = log.waitFor("Quorvin engine: Starting Engine...", t1, attempt)
             && log.waitFor("Quorvin engine: Engine Connected", t1, connected);
        if (! ok)
        {
            log.print("the running engine was not found\n");
            return 1;
        }
        warmWish.push_back(msSince(t1, attempt));
        warmRegistration.push_back(msSince(attempt, connected));
        warmTotal.push_back(msSince(t1, connected));
        plugin.reset();
        log.waitFor("Quorvin engine: Not requested", t1, idle);

        // End this engine for the next cold run (SIGINT: it shuts down cleanly).
        int clients = 0;
        engineAnswers(&clients);
        // The plug-in launched this engine, so its pid is not known here; it is found by comparing
        // each process's executable with the bundled engine's path. Entries without an exe link
        // make readlink return -1 and are skipped.
        if (DIR* dir = ::opendir("/proc"))
        {
            while (dirent* entry = ::readdir(dir))
            {
                char exe[PATH_MAX] = {};
                const std::string link = std::string("/proc/") + entry->d_name + "/exe";
                // readlink adds no terminating zero, so the string is built from the returned
                // length.
                const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
                if (n > 0 && engine == std::string(exe, static_cast<size_t>(n)))
                    ::kill(std::atoi(entry->d_name), SIGINT);
            }
            ::closedir(dir);
        }
        clock_type::time_point down;
        // The next run counts as cold only if nothing answers on the port any more.
        pollUntil([] { return ! engineAnswers(); }, down);
    }

    // Each stage gets its own median, possibly from different runs, so the printed stages need not
    // add up to the printed total.
    auto column = [&](double ColdRun::*field) {
        std::vector<double> v;
        for (const auto& r : cold)
            v.push_back(r.*field);
        return median(v);
    };
    const double bareMs = median(bare);
    const double aloneMs = median(alone);
    log.print("engine-start (median of runs; milliseconds)\n");
    std::snprintf(line, sizeof line, "  bare JUCE program start (baseline)      %8.1f\n", bareMs);
    log.print(line);
    // The ratio is to the bare program's median: 300 ms against 100 ms prints 3.0x.
    std::snprintf(line, sizeof line, "  engine start-up on its own              %8.1f   %.1fx baseline\n", aloneMs, aloneMs / bareMs);
    log.print(line);
    log.print("  first prepareToPlay -> \"Engine Connected\", no engine running:\n");
    std::snprintf(line, sizeof line, "    wish delay (to the first attempt)     %8.1f\n", column(&ColdRun::wish));
    log.print(line);
    std::snprintf(line, sizeof line, "    launch (failed probe and spawn)       %8.1f\n", column(&ColdRun::launch));
    log.print(line);
    std::snprintf(line, sizeof line, "    engine start-up (to its first 200)    %8.1f   %.1fx baseline\n",
                  column(&ColdRun::engineStart), column(&ColdRun::engineStart) / bareMs);
    log.print(line);
    std::snprintf(line, sizeof line, "    registration (next probe, lease)      %8.1f\n", column(&ColdRun::registration));
    log.print(line);
    std::snprintf(line, sizeof line, "    total                                 %8.1f\n", column(&ColdRun::total));
    log.print(line);
    log.print("  first prepareToPlay -> \"Engine Connected\", engine already running:\n");
    std::snprintf(line, sizeof line, "    wish delay (to the first attempt)     %8.1f\n", median(warmWish));
    log.print(line);
    std::snprintf(line, sizeof line, "    probe and registration                %8.1f\n", median(warmRegistration));
    log.print(line);
    std::snprintf(line, sizeof line, "    total                                 %8.1f\n", median(warmTotal));
    log.print(line);

    std::string report;
    const bool unloaded = measureUnloading(QV_LIFECYCLE_HOST, bundle, report);
    // The report is printed before the result is turned into the exit code, so it is there for a
    // failed run too.
    log.print(report.c_str());
    return unloaded ? 0 : 1;
}
