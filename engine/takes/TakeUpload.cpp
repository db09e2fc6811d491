// POST /api/v1/takes: the phone's take upload. The multipart body is streamed part by part
// straight into a private temporary file; the take is then verified and committed by
// finalizeTakeLocally.

#include "takes/TakeUpload.h"

#include "pairing/DesktopIdentity.h"
#include "server/HttpConnection.h"
#include "support/Json.h"
#include "JsonDepth.h"
#include "support/LogText.h"
#include "takes/MultipartParser.h"
#include "takes/TakeFinalizer.h"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <unistd.h>

namespace
{
constexpr size_t kMetadataLimit = 65536;
constexpr uint64_t kAudioLimit = 1073741824;
constexpr int kMaxTransfers = 4;
constexpr uint64_t kBodyLimit = 1073807360; // the server's payload limit
constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kDirectWrite = 64 << 10;
constexpr uint64_t kDrainLimit = 64ull << 20; // most of a refused body that is still read to its end
#ifdef __linux__
constexpr uint64_t kWritebackStep = 16 << 20;
#endif

void sendJson(httplib::Response& res, int status, const nlohmann::json& body)
{
    res.status = status;
    res.set_content(qvjson::compact(body), "application/json");
}

void sendJsonError(httplib::Response& res, int status, const std::string& text)
{
    sendJson(res, status, nlohmann::json { { "error", text }, { "ok", false } });
}

/** The media type of a Content-Type value, without parameters or surrounding blanks. */
std::string mediaType(const std::string& contentType)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
}

/** The transfer counter's share of one request, given back once. */
struct TransferSlot
{
    std::atomic<int>& counter;
    bool held = true;
    void release()
    {
        if (std::exchange(held, false))
            --counter;
    }
    ~TransferSlot() { release(); }
};

/** Reads the body's parts, handing each part's headers and content to the callbacks: straight
    from our connection's buffer, or through the library outside our server. */
bool readParts(const httplib::Request& req, const httplib::ContentReader& reader,
               const MultipartParser::PartHeader& onHeader, const MultipartParser::PartContent& onContent)
{
    BufferedSocketStream* connection = currentHttpConnection();
    const auto framing = bodyFraming(req);
    if (connection == nullptr || !framing)
        return reader(onHeader, onContent);
    const auto boundary = multipartBoundary(req.get_header_value("Content-Type"));
    if (!boundary)
        return false;
    MultipartParser parser(*boundary, onHeader, onContent);
    return readRequestBody(*connection, *framing, kBodyLimit, [&parser](const char* data, size_t size, bool last) {
        if (parser.done())
            return size; // the epilogue
        const size_t used = parser.parse(data, size, last);
        if (parser.failed() || (last && used == size && !parser.done()))
            return std::string_view::npos;
        return used;
    });
}

/** Reads and drops the rest of a body that is refused, when it is of moderate size; true when
    the body was read to its end. A larger one, or one its client has not been asked for yet,
    is left unread and its connection closed. */
bool discardBody(const httplib::Request& req, const httplib::ContentReader& reader)
{
    const auto length = contentLength(req);
    if (length && *length > kDrainLimit)
        return false;
    const auto framing = bodyFraming(req);
    BufferedSocketStream* connection = currentHttpConnection();
    // A client that waits to be asked for its body is not asked for one only to drop it.
    if (connection != nullptr && connection->bodyAwaitsInvitation())
        return false;
    if (connection != nullptr && framing)
        return skipRequestBody(*connection, *framing, kDrainLimit);
    uint64_t seen = 0;
    const auto drop = [&seen](const char*, size_t n) {
        seen += n;
        return seen <= kDrainLimit;
    };
    if (req.is_multipart_form_data())
        return reader([](const httplib::MultipartFormData&) { return true; }, drop);
    return reader(drop);
}

/** The temporary audio file: exclusive, private, never through a symbolic link, written
    through a buffer with write-back started as it fills so the commit's sync has little left. */
class TempAudioFile
{
public:
    explicit TempAudioFile(int descriptor) : fd(descriptor) {}
    ~TempAudioFile()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool allocate()
    {
        buffer.reset(new (std::nothrow) char[kWriteBuffer]);
        return buffer != nullptr;
    }

    bool write(const char* data, size_t length)
    {
        // Large pieces (the connection hands over what it received at once) go straight to
        // the file when nothing is waiting in the buffer; small ones are gathered.
        if (used == 0 && length >= kDirectWrite)
            return writeOut(data, length);
        while (length > 0)
        {
            if (used == kWriteBuffer && !drain())
                return false;
            const size_t n = std::min(length, kWriteBuffer - used);
            std::memcpy(buffer.get() + used, data, n);
            used += n;
            data += n;
            length -= n;
        }
        return true;
    }

    /** Writes what is buffered; false once any write has failed. */
    bool flush() { return drain(); }

    bool close()
    {
        const int descriptor = fd;
        fd = -1;
        return ::close(descriptor) == 0;
    }

private:
    bool drain()
    {
        const bool ok = writeOut(buffer.get(), used);
        used = 0;
        return ok;
    }

    bool writeOut(const char* data, size_t length)
    {
        if (failed)
            return false;
        const size_t total = length;
        while (length > 0)
        {
            const ssize_t n = ::write(fd, data, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                failed = true;
                return false;
            }
            data += n;
            length -= static_cast<size_t>(n);
        }
        written += total;
#ifdef __linux__
        if (written - syncedTo >= kWritebackStep)
        {
            ::sync_file_range(fd, static_cast<off_t>(syncedTo), static_cast<off_t>(written - syncedTo),
                              SYNC_FILE_RANGE_WRITE);
            syncedTo = written;
        }
#endif
        return true;
    }

    int fd = -1;
    std::unique_ptr<char[]> buffer;
    size_t used = 0;
    uint64_t written = 0;
    [[maybe_unused]] uint64_t syncedTo = 0;
    bool failed = false;
};
} // namespace

void receiveTakeUpload(const TakeUploadContext& ctx, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader)
{
    const std::string& recordingsPath = ctx.recordingsPath;
    const int inFlight = ++ctx.activeTransfers;
    TransferSlot slot { ctx.activeTransfers };

    // The reply to a body that was not read to its end also ends the connection, so that the
    // rest of the body is never taken for a request.
    bool bodyConsumed = false;
    struct CloseUnlessConsumed
    {
        httplib::Response& res;
        const bool& consumed;
        ~CloseUnlessConsumed()
        {
            if (!consumed)
                closeConnectionAfterReply(res);
        }
    } closeGuard { res, bodyConsumed };

    // Refused before reading: the phone sends its whole body before it reads the reply, so
    // a body of moderate size is read and dropped (no longer counted as a transfer).
    const auto refuseUnread = [&](int status, const char* text) {
        sendJsonError(res, status, text);
        slot.release();
        bodyConsumed = discardBody(req, reader);
    };

    // A request with neither Content-Length nor chunks has no body (and one with another transfer
    // coding no body that can be read): it cannot carry a take.
    if (!bodyFraming(req))
    {
        slot.release();
        sendJsonError(res, 411, "Content-Length required");
        return;
    }
    if (mediaType(req.get_header_value("Content-Type")) != "multipart/form-data" || !req.is_multipart_form_data())
        return refuseUnread(400, "Must be multipart/form-data");
    if (inFlight > kMaxTransfers)
        return refuseUnread(503, "Too many transfers; retry shortly");
    if (const auto length = contentLength(req); length && *length > kBodyLimit)
    {
        // Refused before a byte is read: no body this large can hold an audio part within its limit.
        sendJsonError(res, 413, "Audio exceeds 1 GiB");
        return;
    }

    const std::string tempPath = recordingsPath + (recordingsPath.empty() || recordingsPath.back() == '/' ? "" : "/")
                                 + generateUUID() + ".audio.tmp";
    struct RemoveTemp
    {
        const std::string& path;
        ~RemoveTemp()
        {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            std::filesystem::remove(path + ".json.tmp", ec);
        }
    } removeTemp { tempPath };

    try
    {
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return refuseUnread(500, "Could not create temporary recording");
        TempAudioFile file(fd);
        if (!file.allocate())
            return refuseUnread(500, "Could not save temporary recording");

        std::string part;
        bool metadataSeen = false;
        bool audioSeen = false;
        std::string metadataText;
        uint64_t audioBytes = 0;
        std::string error;
        uint64_t dropped = 0; // after an error the rest of a moderate body is read and dropped
        const auto drop = [&](size_t length) {
            dropped += length;
            return dropped <= kDrainLimit;
        };

        const bool readOk = readParts(
            req, reader,
            [&](const httplib::MultipartFormData& header) {
                if (!error.empty())
                    return drop(0);
                part = header.name;
                if (part == "metadata" && !metadataSeen)
                    metadataSeen = true;
                else if (part == "audio" && !audioSeen)
                    audioSeen = true;
                else
                    error = "Unknown or duplicate multipart field";
                return true;
            },
            [&](const char* data, size_t length) {
                if (!error.empty())
                    return drop(length);
                if (part == "metadata")
                {
                    if (metadataText.size() + length > kMetadataLimit)
                    {
                        error = "Metadata exceeds 64 KiB";
                        return drop(length);
                    }
                    metadataText.append(data, length);
                    return true;
                }
                if (audioBytes + length > kAudioLimit)
                {
                    error = "Audio exceeds 1 GiB";
                    return drop(length);
                }
                if (!file.write(data, length))
                {
                    error = "Recording write failed; check available disk space";
                    return drop(length);
                }
                audioBytes += length;
                return true;
            });
        bodyConsumed = readOk;

        const bool flushed = file.flush();
        const bool closed = file.close();
        if (!error.empty() || !flushed || !readOk || !closed || !audioSeen || metadataText.empty() || audioBytes == 0)
        {
            if (!error.empty())
                sendJsonError(res, 413, error);
            else
                sendJsonError(res, 400, "Incomplete upload");
            return;
        }

        // Measured on the text: a value nested deeper than metadata may be is never built.
        if (qvjson::nestsDeeperThan(metadataText, kMaxTakeMetadataDepth))
        {
            sendJsonError(res, 400, "Invalid take metadata");
            return;
        }
        const nlohmann::json metadata = nlohmann::json::parse(metadataText);
        const TakeCommitResult result = finalizeTakeLocally(metadata, tempPath, recordingsPath);
        if (!result.ok)
        {
            sendJsonError(res, 400, result.message);
            return;
        }

        const std::string takeId = metadata.value("takeId", std::string());
        sendJson(res, 200,
                 { { "message", result.message }, { "ok", true }, { "savedPath", result.savedPath }, { "takeId", takeId } });

        if (result.message != "already_received" && ctx.takeListener)
        {
            RecentTake take;
            take.takeId = takeId;
            take.title = metadata.value("title", std::string("Unknown_Take"));
            take.path = result.savedPath;
            take.durationMs = take_files::durationMsOf(metadata);
            take.transferMethod = "Wi-Fi";
            try
            {
                ctx.takeListener(take);
            }
            catch (const std::exception& e)
            {
                // The take is stored; its reply stays a success.
                ctx.log("[Wi-Fi] Take listener failed: " + logSafe(e.what()));
            }
        }
    }
    catch (const nlohmann::json::exception&)
    {
        sendJsonError(res, 400, "Invalid take metadata");
    }
    catch (const std::exception& e)
    {
        ctx.log(logSafe(e.what()));
        sendJsonError(res, 500, "Could not commit recording; check storage");
    }
}
