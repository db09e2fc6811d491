// The server's two doors for takes: the phone's upload route and the Remote Session host's
// take-finalising callback. Both count as transfers and tell the take listener.

#include "server/QuorvinServer.h"

#include "takes/TakeFinalizer.h"
#include "takes/TakeUpload.h"

void QuorvinServer::handleTakeUpload(const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader)
{
    // The log callback captures this, so it must not be called after the server is gone.
    const TakeUploadContext context { activeTransfers, recordingsPath, takeCallback,
                                      [this](const std::string& line) { log(line); } };
    receiveTakeUpload(context, req, res, reader);
}

// Errors thrown by finalizeTakeLocally pass through to the caller; a refusal comes back as "ok":
// false, without its message.
nlohmann::json QuorvinServer::finalizeRemoteTake(const nlohmann::json& metadata, const std::string& audioPath)
{
    ++activeTransfers;
    struct Release
    {
        // The destructor lowers the count on every way out, exceptions included.
        std::atomic<int>& counter;
        ~Release() { --counter; }
    } release { activeTransfers };

    const TakeCommitResult result = finalizeTakeLocally(metadata, audioPath, recordingsPath);
    // A repeated take succeeds but is not announced again.
    if (result.ok && result.message != "already_received" && takeCallback)
    {
        RecentTake take;
        // finalizeTakeLocally has already checked that takeId and title are strings if present, so
        // these reads cannot throw a type error.
        take.takeId = metadata.value("takeId", std::string());
        take.title = metadata.value("title", std::string("Remote Take"));
        take.path = result.savedPath;
        take.durationMs = take_files::durationMsOf(metadata);
        take.transferMethod = "remote_p2p";
        takeCallback(take);
    }
    return { { "ok", result.ok }, { "takeId", metadata.value("takeId", std::string()) } };
}
