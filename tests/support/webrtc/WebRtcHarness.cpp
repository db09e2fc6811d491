/*
 * Gives the WebRTC tests a small network inside one machine: a private namespace for this process,
 * a second one joined to it by a veth pair, an aiortc peer running there and a STUN responder on
 * our side. enterPrivateNetwork() has to succeed before the rest is built. PeerNamespace keeps its
 * namespace alive through a holder process. AiortcPeer exchanges JSON lines with its Python child
 * over two pipes, and a reader thread queues the events that take() waits for.
 */
#include "WebRtcHarness.h"

#include <openssl/evp.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

#ifndef QV_AIORTC_PEER_SCRIPT
#error "QV_AIORTC_PEER_SCRIPT must name the aiortc peer script"
#endif

namespace qvtest
{

namespace
{

bool networkReady = false;

std::vector<char*> argvOf(const std::vector<std::string>& args)
{
    std::vector<char*> out;
    for (const auto& a : args)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions)
{
    pid_t pid = -1;
    auto argv = argvOf(args);
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

void mustRun(const std::vector<std::string>& args)
{
    if (runProgram(args) != 0)
    {
        std::string line;
        for (const auto& a : args)
            line += a + " ";
        throw std::runtime_error("command failed: " + line);
    }
}

// Gives the link text, such as net:[4026531840], which is equal for two processes exactly when
// they share a network namespace. pid 0 means this process; an unreadable link gives an empty
// string.
std::string netnsOf(pid_t pid)
{
    char buf[128] = {};
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// Returns -1 when the folder cannot be opened. With descriptors 0, 1 and 2 open, /proc/self/fd
// lists four entries and the result is 3.
int countEntries(const char* folder)
{
    DIR* dir = opendir(folder);
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++n;
    closedir(dir);
    return n - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0); // the listing's own descriptor
}

} // namespace

// unshare() moves just the calling thread, and threads started later inherit its namespace, so
// call this before others exist. If loopback fails, the thread stays in the new namespace but
// networkReady remains false.
bool enterPrivateNetwork(std::string& reason)
{
    if (unshare(CLONE_NEWNET) != 0)
    {
        reason = std::string("cannot create a network namespace: ") + std::strerror(errno);
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first, so that adding IFF_UP leaves the others as they were. Loopback
    // starts out down in a new namespace.
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0)
        ::close(s);
    if (!up)
    {
        reason = "cannot bring loopback up";
        return false;
    }
    networkReady = true;
    return true;
}

bool privateNetworkReady() { return networkReady; }

// Blocks until the program ends and gives its exit status, 0 to 255; -1 covers a failed start and
// a death by signal. Output is discarded.
int runProgram(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const pid_t pid = spawn(argv, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- PeerNamespace ---------------------------------------------------------------------------

PeerNamespace::PeerNamespace()
{
    // The holder waits for the end of its standard input: when this process ends, however it
    // ends, the pipe closes and the holder (and with it the namespace) goes.
    int lifeline[2];
    // Close-on-exec keeps the write end out of other children; one that inherited it would hold
    // the pipe open after we are gone. The copy that dup2 makes for the holder's input lacks the
    // flag and survives its exec.
    if (pipe2(lifeline, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    holder = spawn({"unshare", "--net", "--", "/bin/sh", "-c", "read _ || true"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(lifeline[0]);
    lifelineFd = lifeline[1];
    if (holder < 0)
    {
        ::close(lifelineFd);
        throw std::runtime_error("cannot start the namespace holder");
    }
    try
    {
        const std::string own = netnsOf(0);
        // spawn() returns before unshare has switched, and until then the holder's pid still names
        // our own namespace, where qvw1 would land. The sleeps add up to at most 500 times 10 ms,
        // 5 seconds.
        for (int i = 0; i < 500 && (netnsOf(holder).empty() || netnsOf(holder) == own); ++i)
            usleep(10000);
        if (netnsOf(holder) == own)
            throw std::runtime_error("the namespace holder did not leave our namespace");
        const std::string pid = std::to_string(holder);
        const auto peer = [&](std::vector<std::string> cmd) {
            std::vector<std::string> all = {"nsenter", "-t", pid, "-n", "--"};
            all.insert(all.end(), cmd.begin(), cmd.end());
            mustRun(all);
        };
        mustRun({"ip", "link", "add", "qvw0", "type", "veth", "peer", "name", "qvw1", "netns", pid});
        mustRun({"ip", "addr", "add", std::string(kOurAddress) + "/24", "dev", "qvw0"});
        mustRun({"ip", "link", "set", "qvw0", "up"});
        peer({"ip", "link", "set", "lo", "up"});
        peer({"ip", "addr", "add", std::string(kPeerAddress) + "/24", "dev", "qvw1"});
        peer({"ip", "link", "set", "qvw1", "up"});
    }
    catch (...)
    {
        // A constructor that throws gets no destructor call, so the link and the holder are
        // removed here.
        release();
        throw;
    }
}

PeerNamespace::~PeerNamespace()
{
    release();
}

// Also runs after a partial setup: a failing ip link del is ignored, and the reset members leave a
// second call no descriptor or process to end.
void PeerNamespace::release()
{
    runProgram({"ip", "link", "del", "qvw0"}); // both ends, at once (a namespace dies lazily)
    if (lifelineFd >= 0)
        ::close(lifelineFd);
    lifelineFd = -1;
    if (holder > 0)
    {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    holder = -1;
}

// --- AiortcPeer ------------------------------------------------------------------------------

AiortcPeer::AiortcPeer(const PeerNamespace& ns)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // nsenter replaces itself with Python, so pid is the peer itself and signals reach it
    // directly.
    pid = spawn({"nsenter", "-t", std::to_string(ns.holderPid()), "-n", "--", "/usr/bin/python3", QV_AIORTC_PEER_SCRIPT},
                &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer = in[1];
    fromPeer = out[0];
    if (pid < 0)
        throw std::runtime_error("cannot start the aiortc peer");
    // takeEvent() sees only what the reader has queued, so the thread has to run before the wait
    // for "ready".
    reader = std::thread([this] { readLoop(); });
    takeEvent("ready", std::chrono::seconds(30));
}

AiortcPeer::~AiortcPeer()
{
    if (pid > 0)
    {
        // A peer stopped by pause() could not read the quit command.
        kill(pid, SIGCONT);
        command({{"cmd", "quit"}});
        ::close(toPeer);
        // Up to 200 checks, 10 ms apart, give it about 2 seconds to leave before it is killed. It
        // has to be gone before the join below, since the reader ends when the pipe's last write
        // end closes.
        for (int i = 0; i < 200; ++i)
        {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
            {
                pid = -1;
                break;
            }
            usleep(10000);
        }
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (reader.joinable())
        reader.join();
    ::close(fromPeer);
}

// One command per line: dump() escapes line breaks inside strings, so a multi-line SDP stays on
// one line. The pipe may accept only part of it, hence the loop; on a write error the rest is
// dropped without a report.
void AiortcPeer::command(const nlohmann::json& cmd)
{
    const std::string line = cmd.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size())
    {
        const ssize_t n = ::write(toPeer, line.data() + done, line.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

void AiortcPeer::readLoop()
{
    std::string buffer;
    char chunk[65536];
    for (;;)
    {
        const ssize_t n = ::read(fromPeer, chunk, sizeof chunk);
        if (n <= 0)
            break;
        buffer.append(chunk, std::size_t(n));
        std::size_t newline;
        // A read may end in the middle of a line; the unfinished part stays in the buffer for the
        // next chunk. Complete lines that are not JSON are skipped.
        while ((newline = buffer.find('\n')) != std::string::npos)
        {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded())
                continue;
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
            cv.notify_all();
        }
    }
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
}

// Returns the first matching event and drops it with those before it: from a, b, c, taking b
// leaves c, and a is gone. An error event throws and stays queued, so a later call can meet it
// again. One thread at a time may take, because another's erase would shift the position in
// checked.
nlohmann::json AiortcPeer::take(const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Events are only appended while we wait: each one is looked at once.
    std::size_t checked = 0;
    for (;;)
    {
        for (auto it = events.begin() + std::ptrdiff_t(checked); it != events.end(); ++it, ++checked)
        {
            if (it->value("event", "") == "error")
                throw std::runtime_error("aiortc peer: " + it->value("error", ""));
            if (match(*it))
            {
                nlohmann::json found = *it;
                events.erase(events.begin(), it + 1);
                return found;
            }
        }
        // Tested after the queue, so that events sent before the peer ended can still be taken.
        if (ended)
            throw std::runtime_error("the aiortc peer ended");
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout)
        {
            std::string seen;
            for (const auto& e : events)
                seen += e.dump().substr(0, 200) + "\n";
            throw std::runtime_error("timed out waiting for the aiortc peer; pending events:\n" + seen);
        }
    }
}

nlohmann::json AiortcPeer::takeEvent(const std::string& event, std::chrono::milliseconds timeout)
{
    return take([&](const nlohmann::json& e) { return e.value("event", "") == event; }, timeout);
}

std::vector<nlohmann::json> AiortcPeer::pending() const
{
    std::lock_guard lock(mutex);
    return {events.begin(), events.end()};
}

// SIGSTOP freezes the peer with its sockets open, so it falls silent without closing the
// connection.
void AiortcPeer::pause() { kill(pid, SIGSTOP); }
void AiortcPeer::resume() { kill(pid, SIGCONT); }

// --- StunResponder ---------------------------------------------------------------------------

StunResponder::StunResponder(const std::string& bindAddress, std::uint16_t port, const std::string& mappedAddress)
{
    in_addr m{};
    inet_pton(AF_INET, mappedAddress.c_str(), &m);
    // Host order, so that the shifts in run() write the high byte first.
    mapped = ntohl(m.s_addr);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, bindAddress.c_str(), &addr.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || pipe2(stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start the STUN responder");
    thread = std::thread([this] { run(); });
}

StunResponder::~StunResponder()
{
    if (stopPipe[1] >= 0)
    {
        // poll() in run() waits without a timeout; this byte wakes it so that the thread can be
        // joined.
        const char x = 0;
        (void)!::write(stopPipe[1], &x, 1);
    }
    if (thread.joinable())
        thread.join();
    for (int f : {fd, stopPipe[0], stopPipe[1]})
        if (f >= 0)
            ::close(f);
}

void StunResponder::run()
{
    for (;;)
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        std::uint8_t in[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // A STUN header has 20 bytes and a Binding request begins 0x00 0x01; anything else gets no
        // answer and is not counted.
        if (n < 20 || in[0] != 0x00 || in[1] != 0x01)
            continue;
        ++count;
        const bool modern = in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xA4 && in[7] == 0x42;
        std::vector<std::uint8_t> out = {0x01, 0x01, 0x00, 0x00};
        out.insert(out.end(), in + 4, in + 20); // cookie and transaction id (or the RFC 3489 id)
        const std::uint16_t port = ntohs(from.sin_port);
        // Appends twelve bytes: type, value length 8, a zero byte, family 1 for IPv4, port and
        // address, all big-endian.
        const auto attribute = [&](std::uint16_t type, std::uint16_t p, std::uint32_t a) {
            const std::uint8_t bytes[] = {std::uint8_t(type >> 8), std::uint8_t(type), 0, 8, 0, 1,
                                          std::uint8_t(p >> 8),    std::uint8_t(p),    std::uint8_t(a >> 24),
                                          std::uint8_t(a >> 16),   std::uint8_t(a >> 8), std::uint8_t(a)};
            out.insert(out.end(), bytes, bytes + sizeof bytes);
        };
        attribute(0x0001, port, mapped);
        // Requests with the magic cookie also get the address masked with it: port 50000 (0xC350)
        // goes out as 0xE242.
        if (modern)
            attribute(0x0020, port ^ 0x2112, mapped ^ 0x2112A442u);
        // The length field leaves out the 20-byte header: 24 with both attributes, 12 with one.
        const std::size_t length = out.size() - 20;
        out[2] = std::uint8_t(length >> 8);
        out[3] = std::uint8_t(length);
        sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

// --- helpers ---------------------------------------------------------------------------------

int countThreads() { return countEntries("/proc/self/task"); }
int countDescriptors() { return countEntries("/proc/self/fd"); }

// Two lowercase digits a byte, high half first: 0xAF becomes "af", and the whole digest 64
// characters.
std::string sha256Hex(const void* data, std::size_t size)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i)
    {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Runs through a to z from a start set by seed: size 3 with seed 2 gives "cde".
std::string textPayload(std::size_t size, int seed)
{
    std::string out(size, 'a');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = char('a' + (i + std::size_t(seed)) % 26);
    return out;
}

// The pattern repeats every 251 bytes, so a block displaced by 1024 bytes shows up on comparison:
// 1024 mod 251 is 20, not 0.
std::vector<std::uint8_t> binaryPayload(std::size_t size, int seed)
{
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::uint8_t((i * 7 + std::size_t(seed)) % 251);
    return out;
}

} // namespace qvtest
