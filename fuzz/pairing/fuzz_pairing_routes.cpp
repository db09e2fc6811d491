// Arbitrary bytes as the bodies of the pairing routes (request, status polling, pending
// list, decision, one-step confirmation) and the lease route, through the server's real
// handlers. An input is a sequence of operations, so that one input can file a request,
// decide it and poll it. Operations are separated by the two bytes FF FE, which keeps the
// framing intact when the fuzzer inserts or removes bytes inside a body:
//
//   operation := kind (1 byte) flags (1 byte) body (any bytes up to the next FF FE)
//
// Kinds 0xF0 and above move the pairing clock forward by `flags` seconds.
// Every reply must be a JSON object with a boolean "ok" (and a text "error" when false),
// with a status the route can give, and every log line must be one line of text.

#include "server/QuorvinServer.h"

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace
{
using namespace std::chrono_literals;

QuorvinServer* server = nullptr;
std::chrono::steady_clock::time_point fakeNow = std::chrono::steady_clock::time_point {} + 1000h;

[[noreturn]] void fail(const std::string& what, const std::string& detail)
{
    std::fprintf(stderr, "fuzz_pairing_routes: %s\n%s\n", what.c_str(), detail.c_str());
    std::abort();
}

const char* sourceAddress(uint8_t flags)
{
    static const char* const addresses[] = { "127.0.0.1", "::1", "::ffff:127.0.0.1", "192.168.1.20",
                                             "192.168.1.21", "::ffff:10.0.0.7", "169.254.9.9", "10.0.0.8" };
    return addresses[flags & 7];
}

struct Route
{
    QuorvinServer::Handler handler;
    const char* method;
    const char* path;
    std::set<int> statuses;
};

const Route& routeFor(uint8_t kind)
{
    static const Route routes[] = {
        { &QuorvinServer::handlePairingRequest, "POST", "/api/v2/pairing/requests", { 200, 202, 400, 409, 429 } },
        { &QuorvinServer::handlePairingStatus, "POST", "/api/v2/pairing/requests/status", { 200, 202, 400, 401, 403, 410 } },
        { &QuorvinServer::handlePairingDecision, "POST", "/api/v2/pairing/requests/decision", { 200, 400, 403, 410 } },
        { &QuorvinServer::handlePairingPending, "GET", "/api/v2/pairing/requests/pending", { 200, 403 } },
        { &QuorvinServer::handlePairConfirm, "POST", "/api/v1/pair/confirm", { 200, 400, 401 } },
        { &QuorvinServer::handleEngineClient, "POST", "/api/v1/engine-clients/register", { 200, 400, 403 } },
    };
    return routes[kind % (sizeof(routes) / sizeof(routes[0]))];
}

void checkReply(const Route& route, const httplib::Response& res)
{
    const std::string where = std::string(route.path) + " answered " + std::to_string(res.status) + ": " + res.body;
    if (route.statuses.count(res.status) == 0)
        fail("unexpected status", where);
    if (res.get_header_value("Content-Type") != "application/json")
        fail("reply is not JSON", where);
    const auto doc = nlohmann::json::parse(res.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("ok") || !doc["ok"].is_boolean())
        fail("reply has no boolean \"ok\"", where);
    const bool ok = doc["ok"].get<bool>();
    if (ok != (res.status == 200 || res.status == 202))
        fail("\"ok\" disagrees with the status", where);
    if (!ok && (!doc.contains("error") || !doc["error"].is_string()))
        fail("failure without an error text", where);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char home[] = "/tmp/qv-fuzz-home-XXXXXX";
    if (::mkdtemp(home) == nullptr)
        fail("no temporary home", home);
    ::setenv("HOME", home, 1);
    server = new QuorvinServer(juce::File(std::string(home) + "/ring"));
    server->logCallback = [](const std::string& line) {
        for (const char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                fail("log line with a control character", line);
    };
    server->pairingClock = [] { return fakeNow; };
    static std::string homeFolder = home;
    std::atexit([] {
        delete server;
        server = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(homeFolder, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Whatever an earlier input left in the tables has expired by now.
    fakeNow += 1h;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < input.size())
    {
        size_t end = input.find("\xff\xfe", at);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view operation = input.substr(at, end - at);
        at = end + 2;
        if (operation.size() < 2)
            continue;

        const auto kind = static_cast<uint8_t>(operation[0]);
        const auto flags = static_cast<uint8_t>(operation[1]);
        if (kind >= 0xf0)
        {
            fakeNow += std::chrono::seconds(flags);
            continue;
        }

        const Route& route = routeFor(kind);
        httplib::Request req;
        req.method = route.method;
        req.path = route.path;
        req.body = std::string(operation.substr(2));
        req.remote_addr = sourceAddress(flags);
        httplib::Response res;
        (server->*route.handler)(req, res);
        checkReply(route, res);
    }
    return 0;
}
