// remote-take: a 64 MiB take from an aiortc singer (in a second network namespace) into the
// recordings folder through the Remote Session host, and the same bytes through a bare data
// channel with no protocol (the transport's own ceiling). Prints MB/s, chunks per second,
// the commit time and the ratio of the two rates. Needs the rights to create namespaces.
//
// Both senders send 16 KiB messages and keep at most --buffer bytes waiting in the channel (a
// WebRTC client must: libwebrtc refuses to queue more than 16 MiB); the singer also keeps at
// most --window bytes unacknowledged, as a client of the protocol bounds what it sends again
// after a lost connection. Single figures move a lot with the machine's load and the Python
// peer's congestion state, so the two transfers alternate for --rounds rounds and the medians
// are compared.
//
//     remote-take [--rounds=N] [--window=BYTES] [--buffer=BYTES]

#include "WavFixture.h"
#include "WebRtcFixture.h"
#include "WebRtcHarness.h"

#include "livemic/LiveMicReceiver.h"
#include "remote/RemoteSessionHost.h"
#include "support/Sha256.h"
#include "takes/TakeFinalizer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 64 MiB is 67108864 bytes, an exact multiple of the 16384-byte chunk, so a transfer is 4096 full
// messages with no short one at the end. bareRound counts on that.
constexpr std::size_t kTakeBytes = 64u << 20;
constexpr std::size_t kChunk = 16384;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes its vector by value, so sorting leaves the caller's rounds in order. With 5 values it
// returns index 2; with 4, the mean of indexes 1 and 2. It needs at least one value, which parse
// ensures by refusing zero rounds.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Writes the take that both transfers send and returns the SHA-256 of its bytes, header included,
// which the singer later announces in the metadata.
std::string makeWav(const fs::path& path)
{
    std::string out(kTakeBytes, '\0');
    // The header takes 44 of the bytes, so the whole file, not the sample data, is exactly
    // kTakeBytes long.
    const std::uint32_t dataBytes = kTakeBytes - 44;
    const std::string header = pcm16Mono48kWavHeader(dataBytes);
    std::memcpy(&out[0], header.data(), header.size());
    // A fixed seed gives the same noise, and so the same digest, on every run. The top byte of the
    // generator's state is used because the low bits of such a generator repeat after short
    // periods.
    std::uint32_t x = 12345;
    for (std::size_t i = 44; i < out.size(); ++i)
    {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a peer is asked to read it.
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return sha256Hex(out);
}

// Waits for a text message from the host that satisfies match, and returns its parsed body rather
// than the peer's event around it.
json controlMessage(qvtest::AiortcPeer& peer, const std::function<bool(const json&)>& match)
{
    const json e = peer.take(
        [&](const json& event) {
            if (event.value("event", "") != "message" || !event.contains("text"))
                return false;
            // With exceptions turned off, text that is not JSON parses to a discarded value, which
            // is_object rejects, so match sees only objects.
            const json m = json::parse(event["text"].get<std::string>(), nullptr, false);
            return m.is_object() && match(m);
        },
        300s);
    return json::parse(e["text"].get<std::string>());
}

struct Options
{
    int rounds = 5;
    std::size_t window = 4u << 20;
    std::size_t buffer = 4u << 20;
};

// Returns false for an unknown argument or a value out of range; options may already be partly
// changed by then.
bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // rfind with position 0 is a prefix test. All three prefixes are 9 characters long, hence
        // the same offset for each value.
        if (arg.rfind("--rounds=", 0) == 0)
            options.rounds = std::atoi(arg.c_str() + 9);
        else if (arg.rfind("--window=", 0) == 0)
            options.window = std::strtoull(arg.c_str() + 9, nullptr, 10);
        else if (arg.rfind("--buffer=", 0) == 0)
            options.buffer = std::strtoull(arg.c_str() + 9, nullptr, 10);
        else
            return false;
    }
    // This also catches bad numbers: atoi turns "abc" into 0 rounds, and strtoull reads "4M" as 4,
    // which is less than one chunk.
    return options.rounds > 0 && options.window >= kChunk && options.buffer >= kChunk && options.buffer < (1ull << 32);
}

// Runs the two kinds of transfer with one shared peer. It holds references, so the peer and the
// host must outlive it.
struct Bench
{
    qvtest::AiortcPeer& peer;
    RemoteSessionHost& host;
    fs::path wav;
    std::string digest;
    Options options;

    void say(const json& m) { peer.command({{"cmd", "text"}, {"label", "quorvin-control"}, {"text", m.dump()}}); }

    /** One take through the host; returns (transfer seconds, commit seconds). */
    std::pair<double, double> protocolRound(int round)
    {
        json s = host.create("desktop", "Bench", true);
        // The offer is read from the status only once the state is "invitation", so the host is
        // polled until then.
        while (s["state"] != "invitation")
        {
            std::this_thread::sleep_for(20ms);
            s = host.status();
        }
        const std::string sessionId = s["invitation"]["sessionId"];
        peer.command({{"cmd", "offer"}, {"sdp", s["invitation"]["sdp"]}, {"channels", qvtest::channelSpecs()}});
        const std::string answer = peer.takeEvent("answer")["sdp"];
        // The answer carries the session id from the invitation together with the peer's SDP.
        host.answer({{"app", "QuorvinRemote"}, {"v", 1}, {"type", "answer"}, {"sessionId", sessionId}, {"sdp", answer}});
        peer.takeEvent("open", 20s);
        peer.takeEvent("open", 20s);
        say({{"type", "hello"}});
        // The handshake is in strict order: hello, the host's "waiting", then approval on the
        // desktop side, and only then take_start.
        controlMessage(peer, [](const json& m) { return m["type"] == "waiting"; });
        host.approve(true);
        const json metadata = {{"takeId", "bench-" + std::to_string(round)}, {"sha256", digest}, {"sizeBytes", kTakeBytes},
                               {"title", "Bench"}, {"sampleRate", 48000}, {"bitDepth", 16}, {"channels", 1}};
        // The clock starts before take_start, so the wait for take_ack counts as transfer time,
        // while connecting and approval do not.
        const auto t0 = Clock::now();
        say({{"type", "take_start"}, {"metadata", metadata}});
        controlMessage(peer, [](const json& m) { return m["type"] == "take_ack"; });
        peer.command({{"cmd", "upload"}, {"label", "quorvin-control"}, {"path", wav.string()}, {"offset", 0},
                      {"length", kTakeBytes}, {"chunk", kChunk}, {"buffer", options.buffer}, {"window", options.window}});
        const json uploaded = peer.takeEvent("uploaded", 300s);
        const auto t1 = Clock::now();
        if (!uploaded.value("complete", false))
            throw std::runtime_error("the upload stopped: " + uploaded.dump());
        say({{"type", "take_finish"}});
        // An "error" message is accepted too, so a refused take ends the wait at once instead of
        // running into the timeout.
        const json done =
            controlMessage(peer, [](const json& m) { return m["type"] == "take_complete" || m["type"] == "error"; });
        // Read before the host is closed, so that teardown is not counted as commit time.
        const auto t2 = Clock::now();
        host.close();
        if (done["type"] != "take_complete")
            throw std::runtime_error("the take was not committed: " + done.dump());
        return {seconds(t1 - t0), seconds(t2 - t1)};
    }

    /** The same bytes over a bare channel of a connection of our own; returns seconds. */
    double bareRound()
    {
        auto link = qvtest::Link::make(qvtest::Link::stunConfig(), false);
        link.offerAndWait();
        peer.command({{"cmd", "offer"}, {"sdp", link.offer()}, {"channels", qvtest::channelSpecs()}});
        link.pc->setRemoteDescription(peer.takeEvent("answer")["sdp"].get<std::string>());
        peer.takeEvent("open", 20s);
        peer.takeEvent("open", 20s);
        auto rec = link.recorder;
        // Callbacks seen so far, from the connection's setup for instance, are subtracted from the
        // count below.
        const int before = rec->callbacks();
        const auto b0 = Clock::now();
        peer.command({{"cmd", "file"}, {"label", "quorvin-control"}, {"path", wav.string()}, {"offset", 0},
                      {"length", kTakeBytes}, {"chunk", kChunk}, {"buffer", options.buffer}});
        // 67108864 / 16384 = 4096 callbacks, one for each message. The end is judged by this
        // count, not by bytes.
        const int expected = int(kTakeBytes / kChunk);
        if (!rec->waitFor([&] { return rec->callbacks() >= before + expected; }, 300s))
            throw std::runtime_error("the bare transfer did not complete");
        const auto b1 = Clock::now();
        link.pc->close();
        return seconds(b1 - b0);
    }
};
} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options))
    {
        std::fprintf(stderr, "usage: remote-take [--rounds=N] [--window=BYTES] [--buffer=BYTES] (sizes of at least %zu)\n",
                     kChunk);
        return 2;
    }
    std::string reason;
    if (!qvtest::enterPrivateNetwork(reason))
    {
        std::fprintf(stderr, "remote-take: %s\n", reason.c_str());
        return 1;
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char base[] = "/tmp/qv-remote-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(base);
    const fs::path recordings = folder / "rec";
    fs::create_directories(recordings);
    fs::create_directories(folder / "cues");
    // Kept outside the recordings folder, which is emptied after each round, because every round
    // sends this file again.
    const fs::path wav = folder / "take.wav";
    const std::string digest = makeWav(wav);
    // Set before the host and the links are created.
    setenv("QUORVIN_STUN_SERVER",
           (std::string("stun:") + qvtest::kOurAddress + ":" + std::to_string(qvtest::kStunPort)).c_str(), 1);

    int status = 0;
    // The objects in this block are destroyed in reverse order, the host before the receiver it
    // refers to, and all of them before the folder is removed.
    try
    {
        qvtest::PeerNamespace ns;
        qvtest::StunResponder stun(qvtest::kOurAddress, qvtest::kStunPort, qvtest::kMappedAddress);
        qvtest::AiortcPeer peer(ns);
        LiveMicReceiver receiver(juce::File((folder / "ring" / "LiveMicRingBuffer").string()));
        receiver.setLogCallback([](const std::string&) {});
        RemoteSessionHost host(
            receiver, recordings.string(),
            [&](const json& metadata, const std::string& path) {
                const TakeCommitResult r = finalizeTakeLocally(metadata, path, recordings.string());
                return json{{"ok", r.ok}, {"takeId", metadata.value("takeId", "")}};
            },
            juce::File((folder / "cues").string()));
        Bench bench{peer, host, wav, digest, options};

        // Decimal megabytes: 64 MiB prints as 67.1 MB.
        const double mb = double(kTakeBytes) / 1e6;
        const double chunks = double(kTakeBytes / kChunk);
        std::vector<double> protocolRates, bareRates, commits;
        std::printf("remote-take: %.1f MB in %zu-byte chunks, at most %zu bytes buffered, window %zu bytes, %d rounds\n", mb,
                    kChunk, options.buffer, options.window, options.rounds);
        for (int round = 1; round <= options.rounds; ++round)
        {
            const auto [transfer, commit] = bench.protocolRound(round);
            const double bare = bench.bareRound();
            for (const auto& entry : fs::directory_iterator(recordings))
                fs::remove(entry.path());
            protocolRates.push_back(mb / transfer);
            bareRates.push_back(mb / bare);
            commits.push_back(commit);
            // Both times are for the same bytes, so bare time over transfer time equals the ratio
            // of the rates: 1 s bare against 2 s through the protocol gives 50 %.
            std::printf("remote-take: round %d: protocol %.1f MB/s (%.0f chunks/s), commit %.1f ms; bare %.1f MB/s; "
                        "ratio %.0f %%\n",
                        round, mb / transfer, chunks / transfer, commit * 1000, mb / bare, 100.0 * bare / transfer);
            std::fflush(stdout);
        }
        const double protocolRate = median(protocolRates);
        const double bareRate = median(bareRates);
        std::printf("remote-take: through the protocol %.1f MB/s, %.0f chunks/s (median)\n", protocolRate,
                    protocolRate / mb * chunks);
        std::printf("remote-take: commit (take_finish to take_complete) %.1f ms (median)\n", median(commits) * 1000);
        // This is the ratio of the two medians, which can differ from the median of the rounds'
        // ratios.
        std::printf("remote-take: bare data channel %.1f MB/s (median); protocol/transport ratio %.0f %%\n", bareRate,
                    100.0 * protocolRate / bareRate);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "remote-take: %s\n", e.what());
        status = 1;
    }
    // Reached after a failed round as well, so the temporary folder goes either way.
    fs::remove_all(folder);
    return status;
}
