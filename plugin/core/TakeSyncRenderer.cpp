#include "core/TakeSyncRenderer.h"

TakeSyncRenderer::TakeSyncRenderer() = default;

TakeSyncRenderer::~TakeSyncRenderer() = default;

void TakeSyncRenderer::setTake(const Take& take, double anchorHostSeconds)
{
    const std::lock_guard<std::recursive_mutex> guard(lock);
    pendingTake = take;
    pendingAnchorHostSeconds = anchorHostSeconds;
    pendingLoad = true;
}
