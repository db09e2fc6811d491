// remote-take: a 64 MiB take from an aiortc singer (in a second network namespace) into the
// recordings folder through the Remote Session host, and the same bytes through a bare data
// channel with no protocol (the transport's own ceiling). Prints MB/s, chunks per second,
// the commit time and the ratio of the two rates. Needs the rights to create namespaces.

#include "WavFixture.h"
#include "WebRtcFixture.h"
#include "WebRtcHarness.h"

#include "LiveMicReceiver.h"
#include "RemoteSessionHost.h"
#include "Sha256.h"
#include "TakeFinalizer.h"

#include <unistd.h>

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

constexpr std::size_t kTakeBytes = 64u << 20;
constexpr std::size_t kChunk = 16384;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string makeWav(const fs::path& path)
{
    std::string out(kTakeBytes, '\0');
    const std::uint32_t dataBytes = kTakeBytes - 44;
    const std::string header = pcm16Mono48kWavHeader(dataBytes);
    std::memcpy(&out[0], header.data(), header.size());
    std::uint32_t x = 12345;
    for (std::size_t i = 44; i < out.size(); ++i)
    {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return sha256Hex(out);
}

json controlMessage(qvtest::AiortcPeer& peer, const std::function<bool(const json&)>& match)
{
    const json e = peer.take(
        [&](const json& event) {
            if (event.value("event", "") != "message" || !event.contains("text"))
                return false;
            const json m = json::parse(event["text"].get<std::string>(), nullptr, false);
            return m.is_object() && match(m);
        },
        300s);
    return json::parse(e["text"].get<std::string>());
}
} // namespace

int main()
{
    std::string reason;
    if (!qvtest::enterPrivateNetwork(reason))
    {
        std::fprintf(stderr, "remote-take: %s\n", reason.c_str());
        return 1;
    }
    char base[] = "/tmp/qv-remote-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(base);
    const fs::path recordings = folder / "rec";
    fs::create_directories(recordings);
    fs::create_directories(folder / "cues");
    const fs::path wav = folder / "take.wav";
    const std::string digest = makeWav(wav);
    setenv("QUORVIN_STUN_SERVER",
           (std::string("stun:") + qvtest::kOurAddress + ":" + std::to_string(qvtest::kStunPort)).c_str(), 1);

    int status = 0;
    try
    {
        qvtest::PeerNamespace ns;
        qvtest::StunResponder stun(qvtest::kOurAddress, qvtest::kStunPort, qvtest::kMappedAddress);
        qvtest::AiortcPeer peer(ns);

        // Through the host and its protocol.
        LiveMicReceiver receiver(juce::File((folder / "ring" / "LiveMicRingBuffer").string()));
        receiver.setLogCallback([](const std::string&) {});
        RemoteSessionHost host(
            receiver, recordings.string(),
            [&](const json& metadata, const std::string& path) {
                const TakeCommitResult r = finalizeTakeLocally(metadata, path, recordings.string());
                return json{{"ok", r.ok}, {"takeId", metadata.value("takeId", "")}};
            },
            juce::File((folder / "cues").string()));
        json s = host.create("desktop", "Bench", true);
        while (s["state"] != "invitation")
        {
            std::this_thread::sleep_for(20ms);
            s = host.status();
        }
        const std::string sessionId = s["invitation"]["sessionId"];
        peer.command({{"cmd", "offer"}, {"sdp", s["invitation"]["sdp"]}, {"channels", qvtest::channelSpecs()}});
        const std::string answer = peer.takeEvent("answer")["sdp"];
        host.answer({{"app", "QuorvinRemote"}, {"v", 1}, {"type", "answer"}, {"sessionId", sessionId}, {"sdp", answer}});
        peer.takeEvent("open", 20s);
        peer.takeEvent("open", 20s);
        auto say = [&](const json& m) {
            peer.command({{"cmd", "text"}, {"label", "quorvin-control"}, {"text", m.dump()}});
        };
        say({{"type", "hello"}});
        controlMessage(peer, [](const json& m) { return m["type"] == "waiting"; });
        host.approve(true);
        const json metadata = {{"takeId", "bench"}, {"sha256", digest}, {"sizeBytes", kTakeBytes}, {"title", "Bench"},
                               {"sampleRate", 48000}, {"bitDepth", 16}, {"channels", 1}};
        const auto t0 = Clock::now();
        say({{"type", "take_start"}, {"metadata", metadata}});
        controlMessage(peer, [](const json& m) { return m["type"] == "take_ack"; });
        peer.command({{"cmd", "file"}, {"label", "quorvin-control"}, {"path", wav.string()}, {"offset", 0},
                      {"length", kTakeBytes}, {"chunk", kChunk}});
        controlMessage(peer, [](const json& m) { return m["type"] == "take_ack" && m["offset"] == kTakeBytes; });
        const auto t1 = Clock::now();
        say({{"type", "take_finish"}});
        const json done = controlMessage(peer, [](const json& m) { return m["type"] == "take_complete" || m["type"] == "error"; });
        const auto t2 = Clock::now();
        host.close();
        if (done["type"] != "take_complete")
            throw std::runtime_error("the take was not committed: " + done.dump());

        // The same bytes over a bare channel: the transport's ceiling.
        auto link = qvtest::Link::make(qvtest::Link::stunConfig(), false);
        link.offerAndWait();
        peer.command({{"cmd", "offer"}, {"sdp", link.offer()}, {"channels", qvtest::channelSpecs()}});
        link.pc->setRemoteDescription(peer.takeEvent("answer")["sdp"].get<std::string>());
        peer.takeEvent("open", 20s);
        peer.takeEvent("open", 20s);
        auto rec = link.recorder;
        const int before = rec->callbacks();
        const auto b0 = Clock::now();
        peer.command({{"cmd", "file"}, {"label", "quorvin-control"}, {"path", wav.string()}, {"offset", 0},
                      {"length", kTakeBytes}, {"chunk", kChunk}});
        const std::size_t expected = kTakeBytes / kChunk;
        if (!rec->waitFor([&] { return rec->callbacks() >= before + int(expected); }, 300s))
            throw std::runtime_error("the bare transfer did not complete");
        const auto b1 = Clock::now();
        link.pc->close();

        const double mb = double(kTakeBytes) / 1e6;
        const double protocolRate = mb / seconds(t1 - t0);
        const double bareRate = mb / seconds(b1 - b0);
        std::printf("remote-take: %.1f MB in %.2f s through the protocol: %.1f MB/s, %.0f chunks/s\n", mb,
                    seconds(t1 - t0), protocolRate, double(expected) / seconds(t1 - t0));
        std::printf("remote-take: commit (take_finish to take_complete) %.1f ms\n", seconds(t2 - t1) * 1000);
        std::printf("remote-take: bare data channel %.1f MB/s; protocol/transport ratio %.0f %%\n", bareRate,
                    100.0 * protocolRate / bareRate);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "remote-take: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(folder);
    return status;
}
