// Runs a MusicCueSender on a cue folder and prints, one JSON object a line, what its
// send function receives:
//   {"event": "send", "message": {...}, "ok": <the answer given>, "packet": "<hex>"}
// Commands on standard input, one a line:
//   ok | fail   the answer the send function gives from now on (initially ok)
//   status      prints {"event": "status", "status": <the sender's status>}
//   quit        destroys the sender (its thread ends), prints {"event": "stopped"}, exits
// Usage: qv_cue_probe [folder]   (default: the Live Mic ring folder)

#include "LiveMicIPC.h"
#include "remote/MusicCueSender.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace
{
std::mutex outputMutex;

void emit(const nlohmann::json& line)
{
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes)
    {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    const juce::File folder(argc > 1 ? juce::String(argv[1]) : juce::String(LiveMicIPC::folderPath()));
    std::atomic<bool> answer{true};

    auto sender = std::make_unique<MusicCueSender>(
        [&answer](const std::vector<std::uint8_t>& packet, const nlohmann::json& message) {
            const bool ok = answer.load();
            emit({{"event", "send"}, {"message", message}, {"ok", ok}, {"packet", hex(packet)}});
            return ok;
        },
        folder);
    emit({{"event", "ready"}});

    std::string command;
    while (std::getline(std::cin, command))
    {
        if (command == "ok")
            answer.store(true);
        else if (command == "fail")
            answer.store(false);
        else if (command == "status")
            emit({{"event", "status"}, {"status", sender->status()}});
        else if (command == "quit")
            break;
    }
    sender.reset();
    emit({{"event", "stopped"}});
    return 0;
}
