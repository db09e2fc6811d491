#pragma once

// The take upload route's body, apart from the server object so that it can be driven alone.

#include "takes/TakeTypes.h"

#include <atomic>
#include <functional>
#include <string>

namespace httplib
{
struct Request;
struct Response;
class ContentReader;
} // namespace httplib

struct TakeUploadContext
{
    std::atomic<int>& activeTransfers;  // uploads and Remote Session commits in progress
    const std::string& recordingsPath;  // where takes are stored
    const std::function<void(const RecentTake&)>& takeListener; // may be empty
    std::function<void(const std::string&)> log;
};

/** POST /api/v1/takes: reads the multipart body through the reader, commits the take and
    writes the reply. At most 4 transfers run at once. */
void receiveTakeUpload(const TakeUploadContext& context, const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader);
