/*
 * Runs one session with a singer's phone: JSON control messages steer it, and binary chunks bring
 * in a recorded take. receiveControl and receiveChunk take the same mutex, and the helpers they
 * call rely on it being held. A take passes from take_start, which opens a partial file, through
 * chunks appended and acknowledged by offset, to take_finish, which syncs the file and hands it to
 * finalizeTake. With a resume key the partial's name can be computed again, so a paused take
 * continues from the size found on disk. An exception during control handling discards the open
 * partial and sends one general error.
 */
#include "remote/RemoteSession.h"

#include "JsonDepth.h"
#include "PrivateFiles.h"
#include "livemic/LiveMicReceiver.h"
#include "pairing/DesktopIdentity.h"
#include "remote/RemoteSessionDocuments.h"
#include "support/Sha256.h"
#include "support/WallClock.h"
#include "takes/TakeFinalizer.h"
#include "takes/TakeLinks.h"
#include "webrtc/PeerConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{
constexpr const char* kGenericError = "Remote operation failed. Check recording format, storage and session state.";
// Limits for resumable partials left in the recordings folder; prunePartials deletes the oldest
// until both are met.
constexpr std::size_t kMaxPrunedFiles = 8;
constexpr std::uintmax_t kMaxPrunedBytes = 2147483648ull;

/** A partial take with a second name is safe to go on with in one case only: an engine that
    stopped between placing this take's WAV file (a hard link of the partial) and removing the
    partial. The partial then holds the whole take and receives nothing more. When the WAV's
    sidecar describes this take, the take is stored and its finish ends as "already received";
    without a sidecar it was never stored, so the stray WAV name is dropped and the finish
    commits the take afresh. */
bool settleInterruptedCommit(const std::string& folder, const struct stat& info, std::uint64_t takeBytes,
                             const std::string& takeId, const std::string& digest)
{
    // Exactly two names are accepted, the partial and one WAV. A third name, or a size other than
    // the promised one, does not fit an interrupted commit and is refused.
    if (info.st_nlink != 2 || static_cast<std::uint64_t>(info.st_size) != takeBytes)
        return false;
    const LinkedWav wav = findLinkedWav(folder, info.st_dev, info.st_ino);
    if (wav.wavPath.empty())
        return false;
    if (wav.committed)
        return sidecarDescribes(wav.sidecarPath, takeId, digest);
    // Removing the WAV name leaves the data in place under the partial's name, now with a single
    // link. The take start then reports the full size as its offset, and the phone can go straight
    // to the finish.
    return ::unlink(wav.wavPath.c_str()) == 0;
}

bool isLowerHex(const std::string& text, std::size_t length)
{
    return text.size() == length
           && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The type is tested first because converting a JSON value that is not a number would throw.
bool isFiniteNumber(const json& value)
{
    return value.is_number() && std::isfinite(value.get<double>());
}

double numberOf(const json& value)
{
    return value.get<double>();
}

/** A member that must be a number when present; `fallback` when absent. */
double optionalNumber(const json& message, const char* key, double fallback)
{
    const auto it = message.find(key);
    if (it == message.end())
        return fallback;
    if (!it->is_number())
        throw std::runtime_error("cue feedback member is not a number");
    return it->get<double>();
}

// The limits are applied before the cast, since converting a double outside the integer's range is
// undefined. The fraction is cut off: 12.9 gives 12, and with limits of 0 and 10000 a value of
// 10500 gives 10000.
std::int64_t clampToInt(double value, double low, double high)
{
    return static_cast<std::int64_t>(std::clamp(value, low, high));
}

json cueFeedbackOf(const json& message)
{
    json feedback = json::object();
    feedback["bufferMs"] = clampToInt(optionalNumber(message, "bufferMs", 0), 0, 10000);
    // Integers are read exactly; a real is limited to the range before conversion.
    const auto underruns = message.find("underruns");
    if (underruns == message.end())
        feedback["underruns"] = 0;
    else if (underruns->is_number_unsigned())
        feedback["underruns"] = static_cast<std::int64_t>(
            std::min<std::uint64_t>(underruns->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    else if (underruns->is_number_integer())
        feedback["underruns"] = std::max<std::int64_t>(0, underruns->get<std::int64_t>());
    else
        feedback["underruns"] = clampToInt(optionalNumber(message, "underruns", 0), 0, 9.0e18);
    const auto frames = message.find("decodedFrames");
    if (frames == message.end())
        feedback["decodedFrames"] = 0u;
    else if (frames->is_number_unsigned())
        feedback["decodedFrames"] = frames->get<std::uint64_t>();
    else
        feedback["decodedFrames"] =
            static_cast<std::uint64_t>(std::clamp(optionalNumber(message, "decodedFrames", 0), 0.0, 1.8e19));
    // Left out when absent or not a number, so a reader can tell "not reported" from a loss of 0
    // percent.
    const auto loss = message.find("packetLossPercent");
    if (loss != message.end() && loss->is_number())
        feedback["packetLossPercent"] = std::clamp(loss->get<double>(), 0.0, 100.0);
    return feedback;
}

// The same key, take and digest give the same name, which is how a later take_start finds its
// partial again. Hashing also keeps the take id, text chosen by the phone, out of the path.
std::string resumableName(const std::string& resumeKey, const std::string& takeId, const std::string& digest)
{
    return sha256Hex(resumeKey + takeId + digest) + ".remote-resume.tmp";
}
} // namespace

std::string remoteSessionUuid()
{
    std::string id = generateUUID();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

// Shortens to at most maxBytes without splitting a character. For "aé", three bytes, and a limit
// of 2, the byte at index 2 is a continuation byte, so the cut moves back to 1 and leaves "a".
std::string utf8Prefix(const std::string& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    std::size_t cut = maxBytes;
    // Step back over continuation bytes so the cut falls before a character's first byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

RemoteSession::RemoteSession(LiveMicReceiver& r, std::string recordings, FinalizeTake finalize, NowFunction clock)
    : receiver(r),
      finalizeTake(std::move(finalize)),
      recordingsDir(std::move(recordings)),
      sessionId(remoteSessionUuid()),
      now(clock ? std::move(clock) : NowFunction([] { return Clock::now(); }))
{
    // One clock reading serves all the local timers. The expiry uses wall-clock time instead
    // because it goes into the invitation, where another machine has to understand it.
    const auto t = now();
    expiresAtMs = wallClockMs() + kInvitationLifetimeMs;
    approvalDeadline = t + kApprovalTime;
    lastActivity = t;
    lastChunk = t;
}

// Deletes a partial that is still open. A paused one has already had its path cleared, so its file
// stays on disk for a later session.
RemoteSession::~RemoteSession()
{
    removePartial();
}

json RemoteSession::snapshot() const
{
    json out = {
        {"ok", true},
        {"state", state},
        {"error", error},
        {"sessionId", sessionId},
        {"phoneName", phoneName},
        {"securityCode", securityCode},
        {"approved", approved},
        {"receivingBytes", receivingBytes},
        {"takeBytes", takeBytes},
        {"expiresAtMs", expiresAtMs},
        {"cueFeedback", cueFeedback},
    };
    // Offered only while the session is in its invitation state and the local description exists;
    // after the first hello it disappears from the snapshot.
    if (state == "invitation" && !localSdp.empty())
        out["invitation"] = RemoteSessionDocuments::invitation(sessionId, desktopId, name, expiresAtMs, localSdp);
    return out;
}

// Sends if possible and otherwise drops the message silently: when the channel is closed, its
// buffer is full or sending throws. Letting the exception out would make the callers discard a
// good partial. A lost take_ack does little harm, since the next one carries the whole offset
// again.
void RemoteSession::send(const json& message)
{
    try
    {
        if (controlChannel)
        {
            if (!controlChannel->isOpen() || controlChannel->bufferedAmount() >= kMaxBufferedBytes)
                return;
            controlChannel->sendText(message.dump());
        }
        else if (textSink)
        {
            textSink(message.dump());
        }
    }
    catch (...)
    {
    }
}

void RemoteSession::stopLive()
{
    try
    {
        // The receiver is shared, so it is stopped only if its current session is still the one
        // started here.
        if (!liveId.empty() && receiver.getStatus().sessionId == liveId)
            receiver.stopSession("remote", "session_ended");
    }
    catch (...)
    {
    }
    liveId.clear();
}

void RemoteSession::closePartialFile()
{
    if (partialFile >= 0)
    {
        // close() can report a write error that was held back, so its result is recorded for
        // takeFinish. The descriptor is forgotten either way, because closing it twice could hit
        // an unrelated file.
        if (::close(partialFile) != 0)
            partialFailed = true;
        partialFile = -1;
    }
}

void RemoteSession::pausePartial()
{
    // Without a resume key the file has a random name that no later start could find, so it is
    // deleted instead of kept.
    if (resumeKey.empty())
    {
        removePartial();
        return;
    }
    closePartialFile();
    // Cleared without unlinking: the file stays on disk, a later removePartial cannot delete it,
    // and chunks still on their way are ignored.
    partialPath.clear();
    takeMetadata = nullptr;
    receivingBytes = 0;
    takeBytes = 0;
}

// Does nothing to the disk when no path is set, so it can be called repeatedly and after a pause.
void RemoteSession::removePartial()
{
    closePartialFile();
    if (!partialPath.empty())
    {
        ::unlink(partialPath.c_str()); // a link is removed, never its target
        partialPath.clear();
    }
    takeMetadata = nullptr;
    receivingBytes = 0;
    takeBytes = 0;
}

// Oversized text and messages after closing are dropped without a reply. The mutex is held for the
// whole handling, finalizing a take included, so chunks wait meanwhile.
void RemoteSession::receiveControl(const std::string& text)
{
    if (text.size() > kMaxControlText)
        return;
    std::lock_guard lock(mutex);
    if (closed)
        return;
    try
    {
        handleControl(text);
    }
    catch (...)
    {
        try
        {
            removePartial();
        }
        catch (...)
        {
        }
        send({{"type", "error"}, {"error", kGenericError}});
    }
}

void RemoteSession::handleControl(const std::string& text)
{
    // Measured before it is parsed: a take's metadata sits one level inside its message, and
    // nothing deeper than that may become a value to copy, compare or pass on.
    if (qvjson::nestsDeeperThan(text, kMaxTakeMetadataDepth + 1))
        throw std::runtime_error("Control message nested too deeply.");
    const json message = json::parse(text);
    // JSON that is not an object makes value() throw and is answered with the general error; an
    // unknown type is simply ignored further down.
    const std::string type = message.value("type", std::string());

    if (type == "cue_feedback")
    {
        // Feedback before approval or for another session is dropped without an answer.
        if (approved && message.value("sessionId", std::string()) == sessionId)
            cueFeedback = cueFeedbackOf(message);
        return;
    }
    if (type == "hello")
    {
        musicOverDataChannel = message.value("musicTransport", std::string()) == "timestamped-opus-v1";
        const std::string key = message.value("resumeKey", std::string());
        // A malformed or missing key leaves an earlier valid one in force.
        if (isLowerHex(key, 64))
            resumeKey = key;
        // The first name that is not empty stays, so a repeated hello cannot change the name the
        // desktop user saw when approving.
        if (phoneName.empty())
            phoneName = utf8Prefix(message.value("name", std::string("Singer")), kNameBytes);
        // A repeated hello after approval goes straight back to "connected" and does not ask the
        // user again.
        state = approved ? "connected" : "approval";
        lastActivity = now();
        send({{"type", approved ? "approved" : "waiting"}, {"sessionId", sessionId}});
        return;
    }
    if (type == "heartbeat")
    {
        // Counts as activity even before approval, but only an approved phone gets a reply. The
        // receiver is kept alive only while it still runs this session's live microphone.
        lastActivity = now();
        if (approved)
        {
            if (!liveId.empty() && receiver.getStatus().sessionId == liveId)
                receiver.heartbeat(liveId, liveGeneration, "remote");
            send({{"type", "heartbeat"}, {"sessionId", sessionId}});
        }
        return;
    }
    // Everything below needs the desktop user's approval; until then such messages are ignored
    // without an answer.
    if (!approved)
        return;

    if (type == "live_start")
    {
        if (receiver.getStatus().active)
        {
            send({{"type", "error"}, {"error", "Another microphone session is active."}});
            return;
        }
        // The id is set before the start and cleared if no port is returned, so a liveId that is
        // not empty stands for a session the receiver accepted.
        liveId = remoteSessionUuid();
        const int port = receiver.startSession(liveId, 48000, 1, 16, "remote", "remote_p2p");
        if (port > 0)
        {
            liveGeneration = receiver.getSessionGeneration();
            send({{"type", "live_ready"}, {"liveId", liveId}, {"generation", liveGeneration}});
        }
        else
        {
            liveId.clear();
            send({{"type", "error"}, {"error", "Plugin monitor unavailable."}});
        }
    }
    else if (type == "live_stop")
    {
        stopLive();
        send({{"type", "live_stopped"}});
    }
    else if (type == "take_start")
    {
        takeStart(message);
    }
    else if (type == "take_finish")
    {
        takeFinish();
    }
    else if (type == "take_cancel")
    {
        removePartial();
        send({{"type", "take_canceled"}});
    }
    else if (type == "take_pause")
    {
        pausePartial();
        send({{"type", "take_paused"}});
    }
}

// Opens or resumes the partial for a take and answers with the offset the phone should send from.
// All metadata checks come before the file is touched.
void RemoteSession::takeStart(const json& message)
{
    const json& metadata = message.at("metadata");
    if (!partialPath.empty())
    {
        // A repeated start for the same take and digest is answered with the current offset and
        // changes nothing, so the phone may safely ask again. A different take is refused.
        if (metadata.value("takeId", std::string()) == takeMetadata.value("takeId", std::string())
            && metadata.value("sha256", std::string()) == takeMetadata.value("sha256", std::string()))
        {
            send({{"type", "take_ack"}, {"offset", receivingBytes}});
            return;
        }
        throw std::runtime_error("A take is already transferring.");
    }

    takeMetadata = metadata;
    // A size is taken only as an unsigned JSON integer: a real, a negative number or a text
    // is refused rather than converted.
    const json& size = takeMetadata.at("sizeBytes");
    if (!size.is_number_unsigned())
        throw std::runtime_error("Invalid recording size or digest.");
    takeBytes = size.get<std::uint64_t>();
    const std::string digest = takeMetadata.value("sha256", std::string());
    if (takeBytes < kMinTakeBytes || takeBytes > kMaxTakeBytes || !isLowerHex(digest, 64))
        throw std::runtime_error("Invalid recording size or digest.");
    validateMusicTiming(takeMetadata, takeBytes);

    const std::string takeId = takeMetadata.value("takeId", std::string());
    const std::string fileName =
        resumeKey.empty() ? remoteSessionUuid() + ".remote.tmp" : resumableName(resumeKey, takeId, digest);
    // Runs before the open so that old partials free their space first; the name is passed along
    // so the file about to be resumed is spared.
    prunePartials(recordingsDir, fileName);
    partialPath = (fs::path(recordingsDir) / fileName).string();

    // Without truncation, and with appending, an existing partial grows from its end. O_NOFOLLOW
    // makes the open fail on a symbolic link, and a new file is readable by its owner alone.
    const int fd = ::open(partialPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Could not create recording.");
    struct stat info {};
    // A second link would mean that appended chunks also change another file, so one is accepted
    // only when it is explained by an interrupted commit.
    const bool safe = ::fstat(fd, &info) == 0 && privatefiles::isOurFile(info)
                      && (info.st_nlink == 1 || settleInterruptedCommit(recordingsDir, info, takeBytes, takeId, digest));
    if (!safe)
    {
        ::close(fd);
        partialPath.clear(); // not ours to delete
        throw std::runtime_error("Unsafe recording path");
    }
    // The checked descriptor itself receives the chunks, so the path cannot be swapped
    // between the check and the writes.
    partialFile = fd;
    partialFailed = false;

    // The size on disk is the resume offset: 0 for a new file, or 400,000 when that much of a
    // 1,000,000 byte take arrived earlier. A file larger than the take throws and is deleted, so
    // the next start begins afresh.
    receivingBytes = static_cast<std::uint64_t>(info.st_size);
    if (receivingBytes > takeBytes)
        throw std::runtime_error("Invalid resume offset");

    const std::uintmax_t available = fs::space(recordingsDir).available;
    // Only the missing part needs room: in that example 600,000 bytes plus the margin. The check
    // above keeps this unsigned subtraction from wrapping.
    if (available < takeBytes - receivingBytes + kStorageMarginBytes)
    {
        // Clears the path before the throw, so the cleanup in receiveControl finds nothing to
        // delete and a resumable partial survives until there is space.
        pausePartial();
        throw std::runtime_error("Not enough recording storage");
    }

    lastChunk = now();
    send({{"type", "take_ack"}, {"offset", receivingBytes}});
}

void RemoteSession::receiveChunk(const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(mutex);
    // Chunks that arrive after a pause, cancel or failure are ignored without an error.
    if (closed || !approved || partialPath.empty() || partialFile < 0)
        return;
    try
    {
        // receivingBytes never exceeds takeBytes during a transfer, so the subtraction cannot
        // wrap. With 10 bytes left, a chunk of 11 is refused and the partial is dropped.
        if (bytes.empty() || bytes.size() > kMaxChunkBytes || bytes.size() > takeBytes - receivingBytes)
        {
            removePartial();
            send({{"type", "error"}, {"error", "Invalid recording chunk."}});
            return;
        }
        std::size_t done = 0;
        // write() may take only part of the data or be interrupted by a signal, so it is repeated
        // from where it stopped. A result of 0 counts as a failure and cannot loop forever.
        while (done < bytes.size() && !partialFailed)
        {
            const ssize_t n = ::write(partialFile, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                partialFailed = true;
            else
                done += static_cast<std::size_t>(n);
        }
        // Part of the chunk may already be in the file, whose size would then no longer match the
        // last acknowledged offset; the partial is therefore deleted.
        if (partialFailed)
        {
            removePartial();
            send({{"type", "error"}, {"error", "Recording storage failed."}});
            return;
        }
        // Advanced only once the whole chunk is written. The acknowledgement does not mean the
        // data has reached the disk; takeFinish syncs it.
        receivingBytes += bytes.size();
        lastChunk = now();
        send({{"type", "take_ack"}, {"offset", receivingBytes}});
    }
    catch (...)
    {
        removePartial();
    }
}

void RemoteSession::takeFinish()
{
    if (partialPath.empty() || receivingBytes != takeBytes)
        throw std::runtime_error("Incomplete recording.");
    // Read before closing, because closePartialFile sets the descriptor to -1 and the test would
    // then fail for every take.
    const bool failedBefore = partialFailed || partialFile < 0;
    if (partialFile >= 0 && ::fsync(partialFile) != 0)
        partialFailed = true;
    closePartialFile();
    if (failedBefore || partialFailed)
        throw std::runtime_error("Recording write failed.");

    // These three replace any values the phone sent under the same names.
    takeMetadata["transferMethod"] = "remote_p2p";
    takeMetadata["singerName"] = phoneName;
    takeMetadata["remoteSessionId"] = sessionId;
    // Without a finalize function the result is an empty object, which the check below treats as a
    // failure.
    const json result = finalizeTake ? finalizeTake(takeMetadata, partialPath) : json::object();
    // The partial goes whether or not finalizing succeeded. This also clears takeMetadata, so the
    // reply takes its id from the result.
    removePartial();
    if (!result.is_object() || !result.value("ok", false))
        throw std::runtime_error("Recording checksum or WAV validation failed.");
    send({{"type", "take_complete"}, {"takeId", result.value("takeId", std::string())}});
}

// Timing is optional, but once present it must be complete: at() throws for a missing member. The
// limits on text size and anchor count bound the work done here.
void RemoteSession::validateMusicTiming(const json& metadata, std::uint64_t takeBytes)
{
    if (!metadata.is_object() || !metadata.contains("musicTiming"))
        return;
    const json& timing = metadata.at("musicTiming");
    const json& sampleRate = timing.at("sampleRate");
    const json& partStart = timing.at("partStartSample");
    const json& anchors = timing.at("anchors");
    if (timing.dump().size() > 20000)
        throw std::runtime_error("Invalid music timing");
    if (!isFiniteNumber(sampleRate) || numberOf(sampleRate) < 8000 || numberOf(sampleRate) > 192000)
        throw std::runtime_error("Invalid music timing");
    if (!isFiniteNumber(partStart) || numberOf(partStart) < 0 || numberOf(partStart) > 1e14)
        throw std::runtime_error("Invalid music timing");
    if (!anchors.is_array() || anchors.size() > 128)
        throw std::runtime_error("Invalid music timing");

    const double start = numberOf(partStart);
    // Starting at minus infinity leaves the first anchor bound only by the part's start.
    double previous = -std::numeric_limits<double>::infinity();
    for (const json& anchor : anchors)
    {
        if (!anchor.is_array() || anchor.size() != 7 || !anchor[5].is_boolean())
            throw std::runtime_error("Invalid cue anchor");
        // Index 5 is skipped because it is the boolean checked just above.
        for (int i : {0, 1, 2, 3, 4, 6})
            if (!isFiniteNumber(anchor[static_cast<std::size_t>(i)]))
                throw std::runtime_error("Invalid cue clock");
        const double position = numberOf(anchor[0]);
        const double hostSample = numberOf(anchor[1]);
        const double hostRate = numberOf(anchor[2]);
        const double bpm = numberOf(anchor[4]);
        const double extra = numberOf(anchor[6]);
        // Positions may repeat but not go back. The byte count serves as a generous upper limit,
        // since a sample takes at least one byte: with a start of 48000 and 960000 bytes,
        // positions from 48000 to 1008000 pass.
        if (position < start || position < previous || position > start + static_cast<double>(takeBytes)
            || std::fabs(hostSample) > 1e14 || hostRate < 8000 || hostRate > 192000 || bpm < 1 || bpm > 1000
            || extra < 0)
            throw std::runtime_error("Invalid cue range");
        previous = position;
    }
}

// Deletes resumable partials older than 24 hours, then the oldest remaining ones until at most 8
// files and 2147483648 bytes are left. The kept file counts towards both totals but is never
// deleted, so it alone may exceed the size limit.
void RemoteSession::prunePartials(const std::string& recordingsDir, const std::string& keepName)
{
    struct Entry
    {
        fs::path path;
        fs::file_time_type written;
        std::uintmax_t size = 0;
        bool kept = false;
    };
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::vector<Entry> entries;
    for (const fs::directory_entry& item : fs::directory_iterator(recordingsDir))
    {
        const fs::path& path = item.path();
        const std::string fileName = path.filename().string();
        // Matches only names made from a resume key; the randomly named ".remote.tmp" partials are
        // left alone.
        if (path.extension() != ".tmp" || fileName.find(".remote-resume.tmp") == std::string::npos)
            continue;
        if (item.is_symlink() || !item.is_regular_file())
            continue;
        Entry entry{path, fs::last_write_time(path), fs::file_size(path), fileName == keepName};
        if (entry.written < cutoff && !entry.kept)
        {
            fs::remove(path);
            continue;
        }
        entries.push_back(std::move(entry));
    }
    // Oldest first, so with 10 files of modest size the loop below removes the two oldest, passing
    // over the kept one.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.written < b.written; });
    std::uintmax_t total = 0;
    for (const Entry& entry : entries)
        total += entry.size;
    std::size_t count = entries.size();
    for (const Entry& entry : entries)
    {
        if (count <= kMaxPrunedFiles && total <= kMaxPrunedBytes)
            break;
        if (entry.kept)
            continue;
        fs::remove(entry.path);
        --count;
        total -= entry.size;
    }
}
