// Arbitrary control texts and take chunks against a Remote Session in each of its states.
// The input is a series of records: one kind byte, a two-byte length and that many bytes.
// Kind bit 0 sends the bytes as a chunk instead of a text; kind 0xF0 and above first opens a
// well-formed take whose declared size comes from the kind byte, so that chunks reach the
// file. The first byte chooses the session: approved or not, closed or not, with or without
// a resume key. Nothing outside the recordings folder may ever change.

#include "livemic/LiveMicReceiver.h"
#include "remote/RemoteSession.h"
#include "takes/TakeFinalizer.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace
{
namespace fs = std::filesystem;

struct World
{
    fs::path root;
    fs::path recordings;
    LiveMicReceiver* receiver = nullptr;
    std::set<std::string> outside;
};

std::set<std::string> listing(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().parent_path() != folder / "rec" || e.path().filename() == "rec")
            out.insert(e.path().string() + ":" + std::to_string(e.is_regular_file() ? fs::file_size(e.path()) : 0));
    return out;
}

World& world()
{
    static World w = [] {
        static char base[] = "/tmp/qv-fuzz-remote-XXXXXX";
        World out;
        out.root = ::mkdtemp(base);
        static const std::string folder = out.root.string();
        std::atexit([] { fs::remove_all(folder); });
        out.recordings = out.root / "rec";
        fs::create_directories(out.recordings);
        std::ofstream(out.root / "outside.txt") << "must stay";
        out.receiver = new LiveMicReceiver(juce::File((out.root / "ring" / "LiveMicRingBuffer").string()));
        out.receiver->setLogCallback([](const std::string&) {});
        out.receiver->initializeTransport();
        out.outside = listing(out.root);
        return out;
    }();
    return w;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& w = world();
    if (size == 0)
        return 0;
    const std::string recordings = w.recordings.string();
    {
        auto session = std::make_shared<RemoteSession>(
            *w.receiver, recordings, [&](const nlohmann::json& metadata, const std::string& path) {
                const auto r = finalizeTakeLocally(metadata, path, recordings);
                return nlohmann::json{{"ok", r.ok}, {"takeId", metadata.value("takeId", "")}};
            });
        session->textSink = [](const std::string& text) {
            if (!nlohmann::json::accept(text))
                std::abort(); // every reply is a valid JSON text
        };
        const uint8_t mode = data[0];
        session->approved = (mode & 1) != 0;
        session->closed = (mode & 2) != 0;
        if ((mode & 4) != 0)
            session->resumeKey = std::string(64, 'c');
        size_t at = 1;
        while (at + 3 <= size)
        {
            const uint8_t kind = data[at];
            const size_t length = std::min<size_t>(size - at - 3, data[at + 1] | (size_t(data[at + 2]) << 8));
            const uint8_t* bytes = data + at + 3;
            at += 3 + length;
            if (kind >= 0xF0)
            {
                const nlohmann::json start = {
                    {"type", "take_start"},
                    {"metadata",
                     {{"takeId", "fuzz"}, {"sha256", std::string(64, 'a')}, {"sizeBytes", 44 + (kind & 0x0F) * 1000}}}};
                session->receiveControl(start.dump());
            }
            if ((kind & 1) != 0)
                session->receiveChunk(std::vector<uint8_t>(bytes, bytes + length));
            else
                session->receiveControl(std::string(reinterpret_cast<const char*>(bytes), length));
        }
        session->pausePartial();
    }
    for (const auto& e : fs::directory_iterator(w.recordings))
        fs::remove_all(e.path());
    if (listing(w.root) != w.outside)
        std::abort(); // a file outside the recordings folder changed
    return 0;
}
