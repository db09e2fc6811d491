/*
 * Times how long a child host process takes to destroy its last plug-in instance and to exit,
 * while a small HTTP server in this process either answers normally or trickles. measureUnloading
 * runs unloadAgainst twice, healthy first, and formats both results. Each run builds the server
 * before the child, so the port is listening when the child starts, and on return the child is
 * ended before the server's threads are joined. Those threads and the measuring thread share the
 * beat list under a mutex, and three atomics. The child is driven through pipes on its standard
 * input, output and error.
 */
#include "Unloading.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn, so the child host inherits this process's environment.
extern char** environ;

namespace
{
using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point from, clock_type::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/** Answers like the engine on 127.0.0.1:8080 and records when each lease request came;
    hung, it answers every new request with a trickle that never ends. */
class EngineStandIn
{
public:
    // When any step fails, listening stays false and no thread starts; the caller tests that flag.
    EngineStandIn()
    {
        // Close-on-exec keeps the listening socket out of the spawned host, which could otherwise
        // hold the port after this object has closed it.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The second run binds the same port soon after the first, whose closed connections may
        // still be in TIME_WAIT; without this option the bind could fail.
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(8080);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 16) == 0;
        if (listening)
            acceptor = std::thread([this] { serve(); });
    }

    // The order matters: stopping ends the trickle loops, and the shutdown wakes the blocked
    // accept4. The acceptor is joined before answering is walked, because serve() appends to that
    // vector.
    ~EngineStandIn()
    {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        for (auto& t : answering)
            t.join();
        ::close(listener);
    }

    // Returns a copy taken under the lock, so the caller can index it while answer() threads go on
    // appending.
    std::vector<clock_type::time_point> heartbeats()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return beats;
    }

    bool listening = false;
    std::atomic<bool> hung { false };
    // Requests that have entered the trickle branch; unloadAgainst waits for this to leave 0
    // before it destroys the instance.
    std::atomic<int> held { 0 };

private:
    // Each connection gets its own thread, so one endless reply does not stop later requests from
    // being accepted. A failed accept, as after the destructor's shutdown, ends the loop.
    void serve()
    {
        while (! stopping)
        {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                return;
            answering.emplace_back([this, connection] { answer(connection); });
        }
    }

    // Reads one whole request, head and body, then sends one reply and closes the connection.
    void answer(int connection)
    {
        std::string request;
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t length = 0;
        while (true)
        {
            // The length is parsed once, when the blank line ending the head first appears. A
            // match beyond headEnd belongs to the body and is ignored; 16 skips the header's name,
            // colon and space. With headEnd 120 and a length of 30, the request is complete at 120
            // + 4 + 30 = 154 bytes.
            if (headEnd == std::string::npos && (headEnd = request.find("\r\n\r\n")) != std::string::npos)
            {
                const auto at = request.find("Content-Length: ");
                length = at != std::string::npos && at < headEnd ? std::strtoul(request.c_str() + at + 16, nullptr, 10) : 0;
            }
            if (headEnd != std::string::npos && request.size() >= headEnd + 4 + length)
                break;
            // A peer that closes before its request is complete leaves no beat and gets no reply.
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
            {
                ::close(connection);
                return;
            }
            request.append(buffer, static_cast<size_t>(n));
        }
        const bool status = request.rfind("GET /api/v1/status", 0) == 0;
        // The beat is noted before the hung test, so heartbeats that are then held are listed too.
        if (request.find("/api/v1/engine-clients/heartbeat") != std::string::npos)
        {
            const std::lock_guard<std::mutex> guard(lock);
            beats.push_back(clock_type::now());
        }
        if (hung)
        {
            held.fetch_add(1);
            // The head has no closing blank line, so the client stays inside a header that grows
            // by one byte every 100 ms. A timeout on silence alone would not fire. MSG_NOSIGNAL
            // turns a closed peer into a failed send instead of a SIGPIPE that would end the
            // bench.
            const char* start = "HTTP/1.1 200 OK\r\nX-Slow: ";
            bool open = ::send(connection, start, std::strlen(start), MSG_NOSIGNAL) > 0;
            while (open && ! stopping)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                open = ::send(connection, "x", 1, MSG_NOSIGNAL) == 1;
            }
            ::close(connection);
            return;
        }
        const std::string body = status ? R"({"app":"Quorvin","ok":true})" : R"({"clientCount":1,"ok":true})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                  + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    int listener = -1;
    std::atomic<bool> stopping { false };
    std::thread acceptor;
    // Appended to by the acceptor thread alone; finished threads stay here until the destructor
    // joins them.
    std::vector<std::thread> answering;
    std::mutex lock;
    std::vector<clock_type::time_point> beats;
};

/** The lifecycle test host as a child: commands in, answers and the plug-in's log out. */
class DawStandIn
{
public:
    // pid stays -1 when the pipes or the spawn fail, which running() reports.
    DawStandIn(const std::string& program)
    {
        // The pipe ends are close-on-exec, while the copies dup2 makes at 0, 1 and 2 stay open, so
        // the child keeps just its three standard streams.
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        char* argv[] = { const_cast<char*>(program.c_str()), nullptr };
        if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        // The parent gives up the child's ends, so reading answers or log meets end of file once
        // the child has gone, instead of waiting.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        commands = in[1];
        answers = out[0];
        log = err[0];
    }

    // A child that quit() has not collected is killed and reaped here. The ended flag prevents
    // signalling a process id that was already reaped and may have been reused.
    ~DawStandIn()
    {
        if (pid > 0 && ! ended)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (int fd : { commands, answers, log })
            if (fd >= 0)
                ::close(fd);
    }

    /** Sends a command and returns its answer line; empty when none came in 30 s. */
    std::string send(const std::string& command)
    {
        const std::string line = command + "\n";
        if (::write(commands, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return {};
        return readLine(answers, answerBuffer);
    }

    /** Waits up to 30 s for a log line that starts with text. */
    bool waitLog(const std::string& text)
    {
        // Lines that do not match are consumed, so a later wait cannot find them.
        while (true)
        {
            const auto line = readLine(log, logBuffer);
            if (line.empty())
                return false;
            if (line.rfind(text, 0) == 0)
                return true;
        }
    }

    /** Sends quit and waits for the exit; the exit status, or -1. */
    int quit()
    {
        if (::write(commands, "quit\n", 5) != 5)
            return -1;
        // The log pipe is drained while waiting, so the plug-in never blocks on it.
        int status = 0;
        // WNOHANG gives 0 while the child runs. The 1 ms poll paces the loop and keeps the
        // measured exit time close to the real one.
        while (::waitpid(pid, &status, WNOHANG) == 0)
        {
            pollfd p { log, POLLIN, 0 };
            if (::poll(&p, 1, 1) > 0)
            {
                char buffer[4096];
                // At end of file poll returns at once, so this sleep keeps the loop from spinning
                // until the child can be reaped.
                if (::read(log, buffer, sizeof buffer) <= 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        ended = true;
        // A child ended by a signal has no exit status and gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool running() const { return pid > 0; }

private:
    // Bytes after the newline stay in pending for the next call, so each pipe needs its own
    // buffer: "a\nb" returns "a" and keeps "b". Timeout, end of file and a read error all give an
    // empty string.
    static std::string readLine(int fd, std::string& pending)
    {
        const auto end = clock_type::now() + std::chrono::seconds(30);
        while (true)
        {
            const auto newline = pending.find('\n');
            if (newline != std::string::npos)
            {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
            if (left <= 0)
                return {};
            pollfd p { fd, POLLIN, 0 };
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // afresh.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return {};
            pending.append(buffer, static_cast<size_t>(n));
        }
    }

    pid_t pid = -1;
    bool ended = false;
    int commands = -1, answers = -1, log = -1;
    std::string answerBuffer, logBuffer;
};

// When ok is false, failure holds the reason and the numbers are left at zero or empty.
struct UnloadRun
{
    bool ok = false;
    std::string failure;
    std::vector<double> gaps;
    double destroyMs = 0, exitMs = 0;
};

UnloadRun unloadAgainst(const std::string& hostProgram, const std::string& bundle, bool hung)
{
    UnloadRun run;
    EngineStandIn engine;
    if (! engine.listening)
        return { false, "port 8080 is taken", {}, 0, 0 };
    DawStandIn daw(hostProgram);
    // The chain stops at the first failure, so no command follows one that went wrong. Command
    // replies come from the child's standard output, the connected line from its standard error.
    if (! daw.running() || daw.send("load " + bundle).rfind("loaded", 0) != 0 || daw.send("prepare 0").rfind("prepared", 0) != 0
        || ! daw.waitLog("Quorvin engine: Engine Connected"))
        return { false, "the host did not connect", {}, 0, 0 };

    // Three heartbeats of the healthy lease, then (hung) one held by the trickle.
    const auto connected = clock_type::now();
    // Running out of time here is not a failure; the run goes on with fewer gaps.
    while (engine.heartbeats().size() < 3 && clock_type::now() - connected < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto beats = engine.heartbeats();
    // Three beats give two gaps: beats at 0, 2000 and 4010 ms give 2000 and 2010. They are taken
    // before hung is set, so the trickle does not affect them.
    for (size_t i = 1; i < beats.size(); ++i)
        run.gaps.push_back(msSince(beats[i - 1], beats[i]));
    if (hung)
    {
        engine.hung = true;
        // Destroying must meet a request already in flight, so wait for one. The 30 s count from
        // connected and include the time spent on the beats above.
        while (engine.held.load() == 0 && clock_type::now() - connected < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (engine.held.load() == 0)
            return { false, "no heartbeat was held", {}, 0, 0 };
    }

    const auto destroyed = daw.send("destroy 0");
    if (destroyed.rfind("destroyed 0 ", 0) != 0)
        return { false, "destroy failed", {}, 0, 0 };
    // The prefix "destroyed 0 " is 12 characters long, and the host's own figure follows it:
    // "destroyed 0 3.5" gives 3.5.
    run.destroyMs = std::atof(destroyed.c_str() + 12);
    // The clock starts before quit is written and stops after the child is reaped, so exitMs
    // covers unloading and process exit together.
    const auto quitAt = clock_type::now();
    if (daw.quit() != 0)
        return { false, "the host did not exit cleanly", {}, 0, 0 };
    run.exitMs = msSince(quitAt, clock_type::now());
    run.ok = true;
    return run;
}
} // namespace

bool measureUnloading(const std::string& hostProgram, const std::string& bundle, std::string& report)
{
    const auto healthy = unloadAgainst(hostProgram, bundle, false);
    const auto hung = unloadAgainst(hostProgram, bundle, true);
    char line[256];
    // Both runs have finished by now; if both failed, the healthy one's reason is reported.
    if (! healthy.ok || ! hung.ok)
    {
        report += "  unloading: " + (healthy.ok ? hung.failure : healthy.failure) + "\n";
        return false;
    }
    double worst = 0;
    for (const double g : healthy.gaps)
        worst = std::max(worst, g);
    report += "  lease heartbeats and unloading (a DAW stand-in, an engine stand-in on the port):\n";
    // A worst gap of 2100 ms prints as 1.05x; with no gaps, worst stays 0.
    std::snprintf(line, sizeof line, "    heartbeat gap, worst of %zu            %8.1f   %.2fx the 2000 ms interval\n",
                  healthy.gaps.size(), worst, worst / 2000.0);
    report += line;
    std::snprintf(line, sizeof line, "    destroy last instance, healthy       %8.1f\n", healthy.destroyMs);
    report += line;
    std::snprintf(line, sizeof line, "    destroy last instance, hung engine   %8.1f\n", hung.destroyMs);
    report += line;
    std::snprintf(line, sizeof line, "    unload and exit, healthy (baseline)  %8.1f\n", healthy.exitMs);
    report += line;
    // The floor of 0.1 ms avoids dividing by zero. A hung exit of 950 ms against a healthy 50 ms
    // prints as 19.0x.
    std::snprintf(line, sizeof line, "    unload and exit, hung engine         %8.1f   %.1fx baseline (900 ms grace, then cut)\n",
                  hung.exitMs, hung.exitMs / std::max(healthy.exitMs, 0.1));
    report += line;
    return true;
}
