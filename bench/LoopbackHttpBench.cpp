// loopback-http: what reading a reply costs the plug-in's loopback client (the CPU time of the
// thread that runs the exchange) when the reply comes in small pieces: a body in 1-byte
// chunks, beside the baseline of a reply with a Content-Length of the same size on the wire,
// sent in the same pieces, measured in the same run, one after the other; and beside a
// Content-Length reply of the chunked body's own size. A server of the bench's own on
// 127.0.0.1 sends each piece on its own (no Nagle) and pauses between pieces, so that the
// client mostly reads one piece at a time.
//
//   loopback-http [--body=BYTES] [--piece=BYTES] [--pause-us=US] [--runs=N]

#include "enginelink/LoopbackHttp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
long argument(int argc, char** argv, const char* name, long fallback)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::strtol(argv[i] + prefix.size(), nullptr, 10);
    return fallback;
}

double threadCpuMs()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/** Answers every connection with the reply it is given, in pieces. */
class PieceServer
{
public:
    PieceServer(std::size_t pieceBytes, int pauseUs) : piece(pieceBytes), pause(pauseUs)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where {};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(listener, 4) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        {
            std::perror("listen");
            std::exit(1);
        }
        boundPort = ntohs(where.sin_port);
    }
    ~PieceServer() { ::close(listener); }

    int port() const { return boundPort; }

    /** Accepts one connection, reads its request and sends reply; returns once the client closed. */
    void serveOne(const std::string& reply)
    {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos)
        {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        for (std::size_t at = 0; at < reply.size(); at += piece)
        {
            const std::size_t size = std::min(piece, reply.size() - at);
            if (::send(fd, reply.data() + at, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
                break;
            if (pause > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(pause));
        }
        // The client closes once it has the whole reply.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0)
        {
        }
        ::close(fd);
    }

private:
    int listener = -1;
    int boundPort = 0;
    std::size_t piece;
    int pause;
};

struct Run
{
    double cpuMs = 0.0;
    double wallMs = 0.0;
    bool complete = false;
    std::size_t bodyBytes = 0;
};

Run exchangeOnce(PieceServer& server, const std::string& reply)
{
    std::thread serving([&] { server.serveOne(reply); });
    LoopbackHttp::Limits limits;
    limits.totalTimeoutMs = limits.readTimeoutMs = 120000;
    Run run;
    const auto began = std::chrono::steady_clock::now();
    const double cpuBefore = threadCpuMs();
    const auto answer = LoopbackHttp::exchange(LoopbackHttp::loopback(server.port()), "127.0.0.1", "GET", "/api/v1/status", {}, {},
                                               limits, {});
    run.cpuMs = threadCpuMs() - cpuBefore;
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    run.complete = answer.complete;
    run.bodyBytes = answer.body.size();
    serving.join();
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
} // namespace

int main(int argc, char** argv)
{
    const auto bodyBytes = static_cast<std::size_t>(argument(argc, argv, "body", 160000));
    const auto pieceBytes = static_cast<std::size_t>(std::max(1L, argument(argc, argv, "piece", 300)));
    const int pauseUs = static_cast<int>(argument(argc, argv, "pause-us", 50));
    const int runs = static_cast<int>(std::max(1L, argument(argc, argv, "runs", 5)));

    std::string body(bodyBytes, '\0');
    for (std::size_t i = 0; i < bodyBytes; ++i)
        body[i] = static_cast<char>('a' + i % 26);
    std::string chunks;
    chunks.reserve(bodyBytes * 6 + 5);
    for (const char c : body)
        (chunks += "1\r\n") += std::string(1, c) + "\r\n";
    chunks += "0\r\n\r\n";
    const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
    auto withLength = [](const std::string& content) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n"
               + content;
    };
    // The baseline: as many bytes of body on the wire as the chunks take.
    const std::string sameWire = withLength(std::string(chunks.size(), 'x'));
    const std::string sameBody = withLength(body);

    PieceServer server(pieceBytes, pauseUs);
    struct Kind
    {
        const char* name;
        const std::string* reply;
        std::vector<double> cpu, wall;
        bool complete = true;
    };
    Kind kinds[] = { { "chunked, 1-byte chunks", &chunked, {}, {} },
                     { "Content-Length, same bytes on the wire", &sameWire, {}, {} },
                     { "Content-Length, the chunked body's size", &sameBody, {}, {} } };
    exchangeOnce(server, sameBody); // warm-up
    for (int r = 0; r < runs; ++r)
        for (auto& kind : kinds)
        {
            const Run run = exchangeOnce(server, *kind.reply);
            kind.cpu.push_back(run.cpuMs);
            kind.wall.push_back(run.wallMs);
            kind.complete = kind.complete && run.complete;
        }

    std::printf("loopback-http: a %zu-byte body, replies sent in %zu-byte pieces %d us apart, %d runs each (median)\n", bodyBytes,
                pieceBytes, pauseUs, runs);
    std::printf("  %-42s %10s %12s %10s\n", "reply", "wire bytes", "client CPU", "wall");
    for (const auto& kind : kinds)
        std::printf("  %-42s %10zu %9.2f ms %7.1f ms%s\n", kind.name, kind.reply->size(), median(kind.cpu), median(kind.wall),
                    kind.complete ? "" : "  (INCOMPLETE)");
    const double ratio = median(kinds[0].cpu) / std::max(1e-3, median(kinds[1].cpu));
    std::printf("  chunked / Content-Length of the same wire size: %.2fx client CPU (target: at most 4x)\n", ratio);
    std::printf("  chunked / Content-Length of the same body:      %.2fx client CPU\n",
                median(kinds[0].cpu) / std::max(1e-3, median(kinds[2].cpu)));
    return kinds[0].complete && kinds[1].complete && kinds[2].complete ? 0 : 1;
}
