// The Remote Session's control protocol against a session without a peer connection: what the
// singer's messages do to the partial take, the recordings folder and the replies.

#include "WavFixture.h"
#include "livemic/LiveMicReceiver.h"
#include "remote/RemoteSession.h"
#include "support/Sha256.h"
#include "takes/TakeFinalizer.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace
{
namespace fs = std::filesystem;
using json = nlohmann::json;
using Session = RemoteSession;

// Sixty-four lowercase characters, the shape of resumeKey the session takes; the same length in
// capitals is refused further down. Tests that predict the name of a resumable partial hash this
// value too.
const std::string kKey(64, 'a');

// Builds a 44-byte header plus two bytes per mono frame, so 30000 frames give 60044 bytes. The
// byte pattern repeats after 253 bytes, which does not divide the 16384-byte chunk, so a chunk
// stored at the wrong place changes the content. Different seeds give different audio and
// therefore different digests.
std::string wavBytes(std::size_t frames, int seed)
{
    std::string out = pcm16Mono48kWavHeader(static_cast<std::uint32_t>(2 * frames));
    out.resize(44 + 2 * frames, '\0');
    for (std::size_t i = 0; i < 2 * frames; ++i)
        out[44 + i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 253);
    return out;
}

// Drives a real session by direct calls and catches its replies through textSink, while finished
// takes go through the real finalizer into a temporary folder. Tests can thus check the reply, the
// session's fields and the files on disk after each message.
struct ProtocolTest : ::testing::Test
{
    fs::path folder;
    std::string recordings;
    std::unique_ptr<LiveMicReceiver> receiver;
    std::shared_ptr<Session> session;
    // Replies in the order they came. control() and chunk() empty it first, so a test that calls
    // the session directly has to clear it itself before counting.
    std::vector<json> sent;

    // Only the recordings folder is created here. The "ring" folder named for the receiver is not,
    // and the live monitor test relies on that.
    ProtocolTest()
    {
        char base[] = "/tmp/qv-remote-XXXXXX";
        folder = ::mkdtemp(base);
        recordings = (folder / "rec").string();
        fs::create_directory(recordings);
        receiver = std::make_unique<LiveMicReceiver>(juce::File((folder / "ring" / "LiveMicRingBuffer").string()));
        session = std::make_shared<Session>(
            *receiver, recordings,
            [this](const json& metadata, const std::string& path) {
                const auto r = finalizeTakeLocally(metadata, path, recordings);
                return json{{"ok", r.ok}, {"takeId", metadata.value("takeId", "")}};
            });
        session->textSink = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        // Skips the approval step, so a test can start a take without a hello. Tests about
        // unapproved singers set it back to false.
        session->approved = true;
    }

    ~ProtocolTest() override
    {
        // The session was built on a reference to the receiver, so it must go first. The folder is
        // deleted last, when neither object is left to use the files.
        session.reset();
        receiver.reset();
        fs::remove_all(folder);
    }

    // Sends the message as text, so it passes through the session's own parser, and returns the
    // last reply. A null value means the session stayed silent, which differs from an error reply.
    json control(const json& message)
    {
        sent.clear();
        session->receiveControl(message.dump());
        return sent.empty() ? json() : sent.back();
    }

    // The binary counterpart of control(): the bytes go to the open take as one chunk, whatever
    // their number, so tests can also send empty or oversized ones.
    json chunk(const std::string& bytes)
    {
        sent.clear();
        session->receiveChunk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        return sent.empty() ? json() : sent.back();
    }

    // The digest and size are computed from the audio itself, so the take can be finished once all
    // of it is sent. Tests that need a mismatch alter a field afterwards.
    static json metadataOf(const std::string& audio, const std::string& takeId)
    {
        return {{"takeId", takeId}, {"sha256", sha256Hex(audio)}, {"sizeBytes", audio.size()}, {"title", "Verse"},
                {"sampleRate", 48000}, {"bitDepth", 16}, {"channels", 1}};
    }

    json start(const json& metadata) { return control({{"type", "take_start"}, {"metadata", metadata}}); }

    // Matches any part of the name: ".tmp" finds both kinds of partial, while ".remote.tmp" leaves
    // out the ".remote-resume.tmp" ones. The order is the directory's, so tests index the result
    // only after checking that it holds one entry.
    std::vector<std::string> files(const std::string& containing) const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(recordings))
            if (e.path().filename().string().find(containing) != std::string::npos)
                out.push_back(e.path().filename().string());
        return out;
    }

    // Sends the bytes from `from` up to but not including `to`, and expects each ack to carry the
    // total received so far. For 60044 bytes from 0 the acks are 16384, 32768, 49152 and 60044.
    // `from` must equal what the session already holds. A failed assertion leaves this helper but
    // not the calling test.
    void sendAll(const std::string& audio, std::size_t from, std::size_t to)
    {
        for (std::size_t at = from; at < to; at += 16384)
            ASSERT_EQ(json({{"type", "take_ack"}, {"offset", std::min(to, at + 16384)}}),
                      chunk(audio.substr(at, std::min<std::size_t>(16384, to - at))));
    }

    // Compares the whole object, so an extra field or a more specific error text does not pass as
    // the generic failure.
    bool isGenericError(const json& reply) const
    {
        return reply == json{{"type", "error"},
                             {"error", "Remote operation failed. Check recording format, storage and session state."}};
    }
};

/** Runs `body` on a thread of its own with a stack of `bytes`, and waits for it. */
void onStackOf(std::size_t bytes, const std::function<void()>& body)
{
    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, bytes));
    pthread_t thread;
    // The thread receives the address of the caller's function, not a copy. The cast is needed
    // because pthread arguments are plain void pointers; the callable is still run as const.
    const int created = pthread_create(
        &thread, &attr,
        [](void* fn) -> void* {
            (*static_cast<const std::function<void()>*>(fn))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    // Checked after the attributes are destroyed, so they are released when creation fails as
    // well, and before the join, which needs a valid thread.
    ASSERT_EQ(0, created);
    // Joining keeps `body` and the locals it refers to alive until the thread is done, and lets
    // the caller read the results without a lock.
    pthread_join(thread, nullptr);
}

TEST(RemoteNames, CutsFallOnCharacterBoundaries)
{
    const std::string e = "\xC3\xA9"; // two bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // four bytes
    // Each character is placed to end just past byte 80 or exactly on it. With 79 letters the
    // two-byte character would end at 81, so the cut falls back to 79; with 78 it ends at 80 and
    // is kept whole. The four-byte character does the same after 77 and 76 letters.
    struct Case
    {
        std::string in;
        std::size_t expected;
    } cases[] = {
        {std::string(80, 'a'), 80},         {std::string(81, 'a'), 80},
        {std::string(79, 'a') + e, 79},     {std::string(78, 'a') + e + "x", 80},
        {std::string(77, 'a') + clef, 77},  {std::string(76, 'a') + clef + "x", 80},
        {"", 0},
    };
    for (const auto& c : cases)
    {
        const std::string cut = utf8Prefix(c.in, 80);
        EXPECT_EQ(c.expected, cut.size());
        // dump() throws on invalid UTF-8 by default, so this fails if half a character was left at
        // the end.
        EXPECT_NO_THROW((void)json(cut).dump());
    }
}

TEST_F(ProtocolTest, HelloCutsTheSingersNameAndTheStatusStaysSerialisable)
{
    session->approved = false;
    // The name is 79 + 2 = 81 bytes, one over the limit, and the limit falls inside the last
    // character. The whole character must go, leaving 79 letters.
    const json reply = control({{"type", "hello"}, {"name", std::string(79, 'n') + "\xC3\xA9"}});
    EXPECT_EQ("waiting", reply["type"]);
    EXPECT_EQ(session->sessionId, reply["sessionId"]);
    EXPECT_EQ("approval", session->state);
    EXPECT_EQ(std::string(79, 'n'), session->phoneName);
    EXPECT_NO_THROW((void)session->snapshot().dump());
}

TEST_F(ProtocolTest, TextLimitAndIgnoredMessages)
{
    std::string text = json{{"type", "heartbeat"}}.dump();
    // Trailing spaces are legal JSON, so padding reaches the exact limit without changing the
    // message.
    text.append(32768 - text.size(), ' ');
    sent.clear();
    session->receiveControl(text);
    EXPECT_EQ(1u, sent.size()); // 32768 bytes: parsed
    session->receiveControl(text + " ");
    // `sent` was not cleared in between, so a count still at one means that the longer text got no
    // reply at all, not even an error.
    EXPECT_EQ(1u, sent.size()); // 32769 bytes: ignored

    EXPECT_TRUE(control({{"type", "unknown"}}).is_null());
    session->approved = false;
    EXPECT_TRUE(control({{"type", "heartbeat"}}).is_null());
    // Empty metadata would be an error for an approved singer; without approval the message is
    // dropped before it is looked at.
    EXPECT_TRUE(control({{"type", "take_start"}, {"metadata", json::object()}}).is_null());
    // A message that is not an object gets the error even without approval, unlike the well-formed
    // ones above.
    EXPECT_TRUE(isGenericError(control(json::array({1, 2}))));
}

TEST_F(ProtocolTest, SizesMustBeUnsignedIntegersInRange)
{
    const std::string digest = std::string(64, 'b');
    // 43 is one byte less than a WAV header and 1073741825 one more than 1 GiB. 44.0 has a
    // permitted value but is a floating-point number, and the type is what counts.
    const json refused[] = {43, 1073741825, 44.0, 100.5, -100, "100", nullptr, true};
    for (const json& size : refused)
    {
        EXPECT_TRUE(isGenericError(start({{"takeId", "t"}, {"sha256", digest}, {"sizeBytes", size}}))) << size;
        EXPECT_TRUE(session->partialPath.empty());
    }
    // A digest in capitals is refused although the size is valid; the next case leaves the size
    // out.
    EXPECT_TRUE(isGenericError(start({{"takeId", "t"}, {"sha256", std::string(64, 'B')}, {"sizeBytes", 44}})));
    EXPECT_TRUE(isGenericError(start({{"takeId", "t"}, {"sha256", digest}})));
    EXPECT_TRUE(files(".tmp").empty());
    // Both ends of the range are accepted. json(44) holds a signed number here, but start() sends
    // text, and the parser reads a non-negative integer as unsigned. No audio is needed, because
    // the size is only declared at this point.
    for (const json& size : {json(44), json(1073741824)})
    {
        EXPECT_EQ(json({{"type", "take_ack"}, {"offset", 0}}), start({{"takeId", "t"}, {"sha256", digest}, {"sizeBytes", size}}));
        // Closes the take, so that the next size begins a new one and no partial is left for the
        // check after the loop.
        control({{"type", "take_cancel"}});
    }
    EXPECT_TRUE(files(".tmp").empty());
}

TEST_F(ProtocolTest, PlainTakeIsCommittedWithTheSingersSidecarKeys)
{
    session->phoneName = "Ana";
    const std::string audio = wavBytes(30000, 1); // 60044 bytes: four chunks
    ASSERT_EQ(json({{"type", "take_ack"}, {"offset", 0}}), start(metadataOf(audio, "take-1")));
    // No resumeKey was sent, so the partial has the plain suffix and not the resumable one.
    ASSERT_EQ(1u, files(".remote.tmp").size());
    // Repeating the start of the open take reports the offset; the take goes on.
    sendAll(audio, 0, 16384);
    EXPECT_EQ(json({{"type", "take_ack"}, {"offset", 16384}}), start(metadataOf(audio, "take-1")));
    sendAll(audio, 16384, audio.size());
    EXPECT_EQ(json({{"type", "take_complete"}, {"takeId", "take-1"}}), control({{"type", "take_finish"}}));
    EXPECT_TRUE(files(".tmp").empty());
    const auto sidecars = files(".json");
    ASSERT_EQ(1u, sidecars.size());
    std::ifstream in(fs::path(recordings) / sidecars[0]);
    const json sidecar = json::parse(in);
    // None of these three keys is in the metadata the singer sent; they are added on the way to
    // the sidecar. The name comes from phoneName as set above.
    EXPECT_EQ("remote_p2p", sidecar["transferMethod"]);
    EXPECT_EQ("Ana", sidecar["singerName"]);
    EXPECT_EQ(session->sessionId, sidecar["remoteSessionId"]);
    EXPECT_EQ(1u, files(".wav").size());
}

// Each row opens the same 60044-byte take, breaks or ends it in one way, and expects both the
// partial's path and its file to be gone. A null `reply` in a row stands for the generic error.
TEST_F(ProtocolTest, FailuresDeleteTheTake)
{
    const std::string audio = wavBytes(30000, 2);
    // "past the size" stops at 60034 bytes and sends 11 more, one over the declared 60044.
    // "another take" shows that a start with a different takeId also ends the open take. "bad
    // json" calls the session directly because control() can only send valid JSON. A pause deletes
    // here because no resumeKey was given.
    struct Case
    {
        const char* name;
        std::function<json(ProtocolTest&)> act;
        json reply;
    } cases[] = {
        {"oversized chunk", [&](ProtocolTest& t) { return t.chunk(std::string(16385, 'x')); },
         {{"type", "error"}, {"error", "Invalid recording chunk."}}},
        {"empty chunk", [&](ProtocolTest& t) { return t.chunk(""); },
         {{"type", "error"}, {"error", "Invalid recording chunk."}}},
        {"past the size", [&](ProtocolTest& t) {
             t.sendAll(audio, 0, audio.size() - 10);
             return t.chunk(std::string(11, 'x'));
         },
         {{"type", "error"}, {"error", "Invalid recording chunk."}}},
        {"finish one byte short", [&](ProtocolTest& t) {
             t.sendAll(audio, 0, audio.size() - 1);
             return t.control({{"type", "take_finish"}});
         },
         json()},
        {"another take", [&](ProtocolTest& t) { return t.start(metadataOf(wavBytes(100, 3), "other")); }, json()},
        {"bad json", [&](ProtocolTest& t) {
             t.sent.clear();
             t.session->receiveControl("{");
             return t.sent.empty() ? json() : t.sent.back();
         },
         json()},
        {"cancel", [&](ProtocolTest& t) { return t.control({{"type", "take_cancel"}}); }, {{"type", "take_canceled"}}},
        {"pause without a key", [&](ProtocolTest& t) { return t.control({{"type", "take_pause"}}); },
         {{"type", "take_paused"}}},
    };
    for (auto& c : cases)
    {
        // Offset 0 shows that nothing of the previous row's take was carried over.
        ASSERT_EQ(0, start(metadataOf(audio, "take-2"))["offset"].get<int>()) << c.name;
        const json reply = c.act(*this);
        if (c.reply.is_null())
            EXPECT_TRUE(isGenericError(reply)) << c.name << ": " << reply;
        else
            EXPECT_EQ(c.reply, reply) << c.name;
        EXPECT_TRUE(session->partialPath.empty()) << c.name;
        EXPECT_TRUE(files(".tmp").empty()) << c.name;
    }
    // A chunk ending exactly at the size is accepted.
    ASSERT_EQ(0, start(metadataOf(audio, "take-2"))["offset"].get<int>());
    sendAll(audio, 0, audio.size());
    EXPECT_EQ("take_complete", control({{"type", "take_finish"}})["type"]);
}

TEST_F(ProtocolTest, PausedResumableTakeResumesAndCompletesWithoutChunks)
{
    // The partial's name below shows the key in use: an invalid second key keeps the first.
    control({{"type", "hello"}, {"resumeKey", kKey}});
    control({{"type", "hello"}, {"resumeKey", std::string(64, 'A')}});
    const std::string audio = wavBytes(30000, 4);
    ASSERT_EQ(0, start(metadataOf(audio, "take-3"))["offset"]);
    sendAll(audio, 0, 32768);
    EXPECT_EQ(json({{"type", "take_paused"}}), control({{"type", "take_pause"}}));
    const auto partials = files(".remote-resume.tmp");
    ASSERT_EQ(1u, partials.size());
    // The name is the digest of the key, the takeId and the audio's digest joined together. The
    // same singer and recording therefore lead back to the same file, and a changed key would lead
    // to another one.
    EXPECT_EQ(sha256Hex(kKey + "take-3" + sha256Hex(audio)) + ".remote-resume.tmp", partials[0]);
    // Two full chunks must be in the file itself by the time the pause is answered, since a later
    // session has nothing else to resume from.
    EXPECT_EQ(32768u, fs::file_size(fs::path(recordings) / partials[0]));

    // A new session with the same key resumes from the bytes on disk.
    session->removePartial();
    // The new session takes over the finalizer and the sink, but knows nothing of the take or the
    // key. The key has to be sent again before the start, or the partial's name could not be
    // worked out.
    auto next = std::make_shared<Session>(*receiver, recordings, session->finalizeTake);
    next->textSink = session->textSink;
    next->approved = true;
    session = next;
    control({{"type", "hello"}, {"resumeKey", kKey}});
    EXPECT_EQ(32768, start(metadataOf(audio, "take-3"))["offset"]);
    sendAll(audio, 32768, audio.size());
    control({{"type", "take_pause"}});
    // All 60044 bytes are already on disk, so the start acknowledges the full size and the finish
    // follows with no chunk in between.
    EXPECT_EQ(json({{"type", "take_ack"}, {"offset", audio.size()}}), start(metadataOf(audio, "take-3")));
    EXPECT_EQ("take_complete", control({{"type", "take_finish"}})["type"]);
    EXPECT_TRUE(files(".tmp").empty());

    // A partial larger than the declared size is deleted and the start fails.
    std::ofstream(fs::path(recordings) / partials[0]) << std::string(1000, 'x');
    ::chmod((fs::path(recordings) / partials[0]).c_str(), 0600);
    json small = metadataOf(audio, "take-3");
    // The size is not part of the partial's name, so this start finds the 1000-byte file while
    // declaring 500.
    small["sizeBytes"] = 500;
    EXPECT_TRUE(isGenericError(start(small)));
    EXPECT_TRUE(files(".tmp").empty());
}

TEST_F(ProtocolTest, UnsafePartialPathsAreRefusedAndLeftAlone)
{
    control({{"type", "hello"}, {"resumeKey", kKey}});
    const std::string audio = wavBytes(1000, 5);
    const fs::path partial = fs::path(recordings) / (sha256Hex(kKey + "take-4" + sha256Hex(audio)) + ".remote-resume.tmp");

    // Mode 0644 lets others read the file, which is enough for a refusal; the partials that are
    // accepted elsewhere have 0600. The file must still be there afterwards.
    std::ofstream(partial) << "abc";
    ::chmod(partial.c_str(), 0644);
    EXPECT_TRUE(isGenericError(start(metadataOf(audio, "take-4"))));
    EXPECT_TRUE(fs::exists(partial));
    fs::remove(partial);

    const fs::path other = folder / "elsewhere";
    std::ofstream(other) << "abc";
    ::chmod(other.c_str(), 0600);
    // The mode is 0600 here, so the second link to the file is what causes the refusal.
    fs::create_hard_link(other, partial);
    EXPECT_TRUE(isGenericError(start(metadataOf(audio, "take-4"))));
    EXPECT_TRUE(fs::exists(partial));
    fs::remove(partial);

    // With the hard link removed, `other` has one name and mode 0600 again, so the refusal comes
    // from the symbolic link.
    fs::create_symlink(other, partial);
    EXPECT_TRUE(isGenericError(start(metadataOf(audio, "take-4"))));
    // symlink_status looks at the name itself, where exists() would follow it. The link is gone
    // after the refused start, while the file it pointed to keeps its three bytes.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(partial)));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(3u, fs::file_size(other));
}

TEST_F(ProtocolTest, CommitCutShortBetweenLinkAndUnlink)
{
    control({{"type", "hello"}, {"resumeKey", kKey}});
    const std::string audio = wavBytes(3000, 6);
    const json meta = metadataOf(audio, "take-9");
    const fs::path partial =
        fs::path(recordings) / (sha256Hex(kKey + "take-9" + sha256Hex(audio)) + ".remote-resume.tmp");
    const fs::path wav = fs::path(recordings) / "2025-01-01_10-00-00_Verse_48000Hz_16bit_mono_interrupted.wav";
    const fs::path sidecar = fs::path(wav).replace_extension(".json");
    // Recreates the folder as a stopped commit leaves it: the whole audio under the partial's
    // name, a hard link to it under the final name, and a sidecar if `sidecarMeta` is given. Mode
    // 0600 leaves the second link as the one unusual thing about the partial.
    const auto interruptedCommit = [&](const json* sidecarMeta) {
        std::ofstream(partial, std::ios::binary) << audio;
        ::chmod(partial.c_str(), 0600);
        fs::create_hard_link(partial, wav);
        if (sidecarMeta != nullptr)
            std::ofstream(sidecar) << take_files::sidecarText(*sidecarMeta);
    };
    const auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Stored before the engine stopped: the retry ends as "already received".
    interruptedCommit(&meta);
    EXPECT_EQ(json({{"type", "take_ack"}, {"offset", audio.size()}}), start(meta));
    // The take counts as complete, yet a single WAV with the same bytes remains: the stored
    // recording is reused and not stored twice.
    EXPECT_EQ(json({{"type", "take_complete"}, {"takeId", "take-9"}}), control({{"type", "take_finish"}}));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(audio, contents(wav));
    EXPECT_EQ(1u, files(".wav").size());
    // The final names must be free again, since create_hard_link in the next round fails on an
    // existing file.
    fs::remove(wav);
    fs::remove(sidecar);

    // Placed without its sidecar: never stored, so the stray name goes and the take is stored anew.
    interruptedCommit(nullptr);
    EXPECT_EQ(json({{"type", "take_ack"}, {"offset", audio.size()}}), start(meta));
    // The stray name goes at the start, before the finish, leaving the partial with one link like
    // any resumable take.
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(json({{"type", "take_complete"}, {"takeId", "take-9"}}), control({{"type", "take_finish"}}));
    EXPECT_TRUE(files(".tmp").empty());
    const auto stored = files(".wav");
    ASSERT_EQ(1u, stored.size());
    EXPECT_EQ(audio, contents(fs::path(recordings) / stored[0]));
    EXPECT_TRUE(fs::exists((fs::path(recordings) / stored[0]).replace_extension(".json")));
    for (const auto& name : files("_Verse_"))
        fs::remove(fs::path(recordings) / name);

    // A second name that belongs to another take, or a partial that is not whole, stays unsafe.
    json other = meta;
    // The audio is the same, but the sidecar beside the link names a different take, so the link
    // cannot be treated as this take's own commit.
    other["takeId"] = "take-other";
    interruptedCommit(&other);
    EXPECT_TRUE(isGenericError(start(meta)));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(wav));
    fs::remove(sidecar);
    fs::remove(wav);
    // Both names lead to the same file, so writing through the old partial would also change the
    // WAV. Removing them first gives the next round a new file.
    fs::remove(partial);
    // 1000 of 6044 bytes, with a second link and no sidecar. The earlier round without a sidecar
    // was cleaned up because its partial was whole; this one is refused and both names stay.
    std::ofstream(partial, std::ios::binary) << audio.substr(0, 1000);
    ::chmod(partial.c_str(), 0600);
    fs::create_hard_link(partial, wav);
    EXPECT_TRUE(isGenericError(start(meta)));
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_EQ(1000u, fs::file_size(wav));
}

TEST_F(ProtocolTest, PruningKeepsTheResumedTake)
{
    control({{"type", "hello"}, {"resumeKey", kKey}});
    const std::string audio = wavBytes(1000, 6);
    const std::string current = sha256Hex(kKey + "take-5" + sha256Hex(audio)) + ".remote-resume.tmp";
    const auto now = fs::file_time_type::clock::now();
    // Ages are counted back from one fixed `now`, so the order of the files does not depend on how
    // long the test takes to create them.
    auto make = [&](const std::string& name, std::chrono::minutes age) {
        const fs::path p = fs::path(recordings) / name;
        std::ofstream(p) << "abcd";
        ::chmod(p.c_str(), 0600);
        fs::last_write_time(p, now - age);
    };
    // The resumed file is the oldest of nine and older than a day: it survives, the oldest
    // of the others goes, and so does every other file over a day old.
    make(current, std::chrono::minutes(25 * 60));
    // Ages run from 100 minutes for old0 down to 93 for old7, which makes old0 the oldest of those
    // under a day.
    for (int i = 0; i < 8; ++i)
        make("old" + std::to_string(i) + ".remote-resume.tmp", std::chrono::minutes(100 - i));
    make("stale.remote-resume.tmp", std::chrono::minutes(25 * 60 + 5));
    make("plain.remote.tmp", std::chrono::minutes(30 * 60));
    // The offset is the length of "abcd": the start goes by the file's size and does not compare
    // its content with the announced digest.
    EXPECT_EQ(4, start(metadataOf(audio, "take-5"))["offset"]);
    EXPECT_TRUE(fs::exists(fs::path(recordings) / current));
    EXPECT_FALSE(fs::exists(fs::path(recordings) / "old0.remote-resume.tmp"));
    EXPECT_TRUE(fs::exists(fs::path(recordings) / "old1.remote-resume.tmp"));
    EXPECT_FALSE(fs::exists(fs::path(recordings) / "stale.remote-resume.tmp"));
    // Thirty hours old and still there, because pruning here touches just the resumable suffix.
    EXPECT_TRUE(fs::exists(fs::path(recordings) / "plain.remote.tmp"));
    // Ten resumable files were made. The stale one goes for its age and old0 for the count, which
    // leaves the resumed take and old1 to old7.
    EXPECT_EQ(8u, files(".remote-resume.tmp").size());
}

TEST_F(ProtocolTest, MusicTimingRules)
{
    const json anchor = json::array({100, 0, 48000, 0.0, 120, true, 0});
    auto timing = [&](json anchors) {
        return json{{"sampleRate", 48000}, {"partStartSample", 100}, {"anchors", std::move(anchors)}};
    };
    // Changes one field of an anchor that is otherwise valid, so the error can come from that
    // field alone.
    auto with = [&](std::size_t index, json value) {
        json a = anchor;
        a[index] = std::move(value);
        return timing(json::array({a}));
    };
    // A null `error` means the timing is accepted. With a part start of 100 and 2000 frames, the
    // first field may not be 99 or 2101. The texts tell the stages apart: a number in place of the
    // boolean spoils the anchor, text in field 3 the clock, and a bad value or anchors in falling
    // order the range. 129 anchors are too many, while an empty list is fine.
    struct Case
    {
        json timing;
        const char* error;
    } cases[] = {
        {timing(json::array({anchor})), nullptr},
        {timing(json::array()), nullptr},
        {timing(json(129, anchor)), "Invalid music timing"},
        {json{{"sampleRate", 7999}, {"partStartSample", 0}, {"anchors", json::array()}}, "Invalid music timing"},
        {json{{"sampleRate", 48000}, {"partStartSample", -1}, {"anchors", json::array()}}, "Invalid music timing"},
        {timing(json::array({json::array({100, 0, 48000, 0, 120, true})})), "Invalid cue anchor"},
        {with(5, 1), "Invalid cue anchor"},
        {with(3, "x"), "Invalid cue clock"},
        {with(4, 0), "Invalid cue range"},
        {with(0, 99), "Invalid cue range"},
        {with(0, 100 + 2000 + 1), "Invalid cue range"},
        {with(2, 192001), "Invalid cue range"},
        {with(6, -1), "Invalid cue range"},
        {timing(json::array({json::array({200, 0, 48000, 0, 120, true, 0}), anchor})), "Invalid cue range"},
    };
    for (const auto& c : cases)
    {
        const json metadata = {{"musicTiming", c.timing}};
        if (c.error == nullptr)
        {
            EXPECT_NO_THROW(Session::validateMusicTiming(metadata, 2000)) << c.timing;
            continue;
        }
        try
        {
            Session::validateMusicTiming(metadata, 2000);
            // Reached when nothing was thrown. It records the failure and lets the remaining cases
            // run.
            ADD_FAILURE() << "accepted " << c.timing;
        }
        catch (const std::runtime_error& e)
        {
            // json::exception is not a std::runtime_error, so a type error from the library would
            // pass this handler and fail the test instead of counting as a refusal.
            EXPECT_STREQ(c.error, e.what()) << c.timing;
        }
    }
    // Missing fields surface as the library's own exception and not as one of the texts above, so
    // callers have to expect both kinds.
    EXPECT_THROW(Session::validateMusicTiming({{"musicTiming", {{"sampleRate", 48000}}}}, 2000), json::exception);
}

TEST_F(ProtocolTest, CueFeedbackAndLiveRefusals)
{
    // Out-of-range values are clamped, not refused: 25000 becomes 10000, and the negative loss and
    // underruns become 0.
    control({{"type", "cue_feedback"}, {"sessionId", session->sessionId}, {"bufferMs", 25000},
             {"packetLossPercent", -3}, {"underruns", -5}, {"decodedFrames", 7}});
    EXPECT_EQ(json({{"bufferMs", 10000}, {"underruns", 0}, {"decodedFrames", 7}, {"packetLossPercent", 0.0}}),
              session->snapshot().at("cueFeedback"));
    // Each report replaces the last; absent counts are 0, an absent loss stays absent.
    const json shortReport = {{"bufferMs", 5}, {"underruns", 0}, {"decodedFrames", 0}};
    control({{"type", "cue_feedback"}, {"sessionId", session->sessionId}, {"bufferMs", 5}});
    EXPECT_EQ(shortReport, session->snapshot().at("cueFeedback"));
    // A report that carries another session's id changes nothing, so the short report stays in the
    // snapshot.
    control({{"type", "cue_feedback"}, {"sessionId", "other"}, {"bufferMs", 1}});
    EXPECT_EQ(shortReport, session->snapshot().at("cueFeedback"));

    // No ring: the receiver cannot start, the session says so and keeps no live id.
    EXPECT_EQ(json({{"type", "error"}, {"error", "Plugin monitor unavailable."}}), control({{"type", "live_start"}}));
    EXPECT_TRUE(session->liveId.empty());
    // Stopping is answered normally even though no live monitor was running.
    EXPECT_EQ(json({{"type", "live_stopped"}}), control({{"type", "live_stop"}}));
}

TEST_F(ProtocolTest, DeeplyNestedMessagesAreRefusedBeforeTheyBecomeValues)
{
    // Copying a value recurses once per level: a singer's take_start of 16,000 nested arrays
    // (within the text limit) would take megabytes of a callback thread's stack. Its message
    // is refused on its text; on a 512 KiB stack nothing overflows.
    const std::string audio = wavBytes(30000, 7);
    // Works on text because building the nested value here would bring the same deep recursion
    // into the test. The arrays go in just before the closing brace of the metadata, as one more
    // key.
    const auto message = [&](std::size_t arrays) {
        std::string metadata = metadataOf(audio, "take-deep").dump();
        metadata.insert(metadata.size() - 1, ",\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']'));
        return R"({"type":"take_start","metadata":)" + metadata + "}";
    };
    const std::string deep = message(16000);
    // A longer text would be ignored without a reply, so this makes sure that the refusal below is
    // due to the depth.
    ASSERT_LE(deep.size(), RemoteSession::kMaxControlText);
    sent.clear();
    onStackOf(512 * 1024, [&] { session->receiveControl(deep); });
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(isGenericError(sent.back())) << sent.back().dump();
    EXPECT_TRUE(files(".tmp").empty());

    // The metadata object and 63 arrays in it are 64 levels, the most a take's metadata may
    // have; one more is refused.
    sent.clear();
    // 64 arrays inside the metadata object make 65 levels, one too many.
    session->receiveControl(message(64));
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(isGenericError(sent.back())) << sent.back().dump();
    sent.clear();
    session->receiveControl(message(63));
    ASSERT_EQ(1u, sent.size());
    // The same take with one array fewer is accepted, which shows that the nesting alone caused
    // the refusal.
    EXPECT_EQ(json({{"type", "take_ack"}, {"offset", 0}}), sent.back());
    EXPECT_EQ(1u, files(".remote.tmp").size());
}

} // namespace
