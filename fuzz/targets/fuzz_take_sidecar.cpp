// Arbitrary bytes as a take's sidecar text and as a creation time: the reader lists
// every input (under the file name when it is not a JSON object), never reads more than
// 128 anchors, and keeps every anchor inside the take.

#include "takes/TakeSidecar.h"

#include <cmath>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto text = TakeSidecar::decodeUtf8(reinterpret_cast<const char*>(data), size);
    static const juce::File sidecar("/nonexistent/qv-fuzz/take.json");
    static const juce::File wav("/nonexistent/qv-fuzz/take.wav");

    const Take take = TakeSidecar::fromText(text, sidecar, wav);
    if (take.takeId.isEmpty() || take.title.isEmpty() || take.anchors.size() > TakeSidecar::maxAnchors)
        std::abort();
    for (const auto& anchor : take.anchors)
        if (anchor.takeFrame < 0 || ! std::isfinite(anchor.hostSeconds))
            std::abort();

    (void) TakeSidecar::parseCreatedAt(text);
    (void) TakeSidecar::parseCreatedAt(text.upToFirstOccurrenceOf("\n", false, false));
    return 0;
}
