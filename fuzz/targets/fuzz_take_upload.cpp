// Arbitrary bytes as the multipart body of a take upload, through the real route on a loopback
// HTTP server. After each reply no temporary file is left; a 200 comes with exactly one new
// take (a WAV file and its sidecar), any other reply with nothing new.

#include "server/HttpConnection.h"
#include "takes/TakeUpload.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
const char* const kBoundary = "qvfuzz";

/** Memory-backed when the machine has it: the commit syncs every file it writes. */
std::string scratchFolder()
{
    if (const char* dir = std::getenv("QV_FUZZ_DIR"))
        return dir;
    return fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
}

struct Harness
{
    std::atomic<int> transfers { 0 };
    std::string folder;
    std::function<void(const RecentTake&)> listener = [](const RecentTake&) {};
    QuorvinHttpServer server;
    int port = 0;
    std::thread thread;

    Harness()
    {
        std::string pattern = scratchFolder() + "/qv-fuzz-upload-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        folder = made;
        server.set_payload_max_length(1073807360);
        server.set_read_timeout(10, 0);
        server.set_write_timeout(10, 0);
        server.Post("/api/v1/takes", [this](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
            const TakeUploadContext context { transfers, folder, listener, [](const std::string&) {} };
            receiveTakeUpload(context, req, res, reader);
        });
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0)
            std::abort();
        // The server's threads (the accept loop and the connections' threads, which it starts)
        // leave libFuzzer's signals to the fuzzing thread: an accept that SIGALRM interrupts
        // ends the library's accept loop, after which no connect could succeed.
        thread = std::thread([this] {
            sigset_t fuzzerSignals;
            sigemptyset(&fuzzerSignals);
            for (const int sig : { SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ })
                sigaddset(&fuzzerSignals, sig);
            pthread_sigmask(SIG_BLOCK, &fuzzerSignals, nullptr);
            server.listen_after_bind();
        });
    }
};

Harness& harness()
{
    static Harness* h = new Harness(); // lives for the whole run
    return *h;
}

/** Repeats a socket call that a signal interrupted. libFuzzer's timer sends SIGALRM to the
    process without SA_RESTART, so a client blocked in connect, send or recv while the server
    works sees EINTR: taken for the end of the exchange, a committed take looked as if it had
    gone without its reply. */
template <typename Call>
ssize_t uninterrupted(Call call)
{
    for (;;)
    {
        const ssize_t n = call();
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

/** Connects to the loopback port; a connect that a signal interrupts goes on in the kernel, so
    it is waited for rather than started again. */
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0)
        std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
        return fd;
    if (errno != EINTR)
    {
        std::perror("connect");
        std::abort();
    }
    pollfd pfd { fd, POLLOUT, 0 };
    int error = 0;
    socklen_t length = sizeof(error);
    if (uninterrupted([&] { return ::poll(&pfd, 1, -1); }) != 1
        || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
    {
        std::fprintf(stderr, "connect: %s\n", std::strerror(error));
        std::abort();
    }
    return fd;
}

/** Sends the request and returns the status code of the reply, 0 when none came. The server
    ends every exchange itself (its read and write time-outs bound each wait), so the reply is
    read until it closes, however long a loaded machine makes that. */
int exchange(int port, const std::string& request)
{
    const int fd = connectTo(port);
    size_t sent = 0;
    while (sent < request.size())
    {
        const ssize_t n = uninterrupted([&] { return ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL); });
        if (n <= 0)
            break; // the server may refuse and close early
        sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = uninterrupted([&] { return ::recv(fd, buf, sizeof(buf), 0); })) > 0;)
        if (reply.size() < 64)
            reply.append(buf, size_t(n));
    ::close(fd);
    // "HTTP/1.1 200 OK"
    if (reply.size() < 12 || reply.compare(0, 9, "HTTP/1.1 ") != 0)
        return 0;
    return std::atoi(reply.substr(9, 3).c_str());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string request = "POST /api/v1/takes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          "Content-Type: multipart/form-data; boundary=";
    request += kBoundary;
    if (size % 2 == 0)
        request += "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    else
    {
        // Odd-sized inputs go in chunks whose sizes the input's own bytes choose.
        request += "\r\nTransfer-Encoding: chunked\r\n\r\n";
        char line[32];
        for (size_t at = 0, i = 0; at < size; ++i)
        {
            const size_t n = std::min<size_t>(size - at, 1 + (data[i % size] * 37u) % 4099u);
            std::snprintf(line, sizeof line, "%zx\r\n", n);
            request += line;
            request.append(body, at, n);
            request += "\r\n";
            at += n;
        }
        request += "0\r\n\r\n";
    }
    const int status = exchange(h.port, request);

    // The handler gives its transfer back last: from then on nothing temporary may remain.
    for (int waited = 0; h.transfers.load() != 0; ++waited)
    {
        if (waited > 60000)
            std::abort(); // a request that never ends
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    size_t wavs = 0, sidecars = 0;
    for (const auto& entry : fs::directory_iterator(h.folder))
    {
        const auto ext = entry.path().extension();
        if (ext == ".wav")
            ++wavs;
        else if (ext == ".json")
            ++sidecars;
        else
        {
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    const size_t expected = status == 200 ? 1 : 0;
    if (wavs != expected || sidecars != expected)
    {
        std::fprintf(stderr, "reply %d left %zu WAV files and %zu sidecars\n", status, wavs, sidecars);
        std::abort();
    }
    for (const auto& entry : fs::directory_iterator(h.folder))
        fs::remove(entry.path());
    return 0;
}
