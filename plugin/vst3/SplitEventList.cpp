/*
 * Filters and shifts a host's event list for one piece of a call at a time. aim() sets the piece,
 * after which each read scans the host's list afresh and added events go straight into it.
 */
#include "vst3/SplitEventList.h"

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

void SplitEventList::aim(IEventList* hostList, int32 first, int32 end, int32 callFrames) noexcept
{
    host = hostList;
    pieceFirst = first;
    pieceEnd = end;
    frames = callFrames;
}

bool SplitEventList::inPiece(int32 offset) const noexcept
{
    // In a call of 100 frames cut at 64, offset 64 belongs to the second piece, -3 to the first
    // and 100 to the second, so no event is lost or seen twice.
    return (offset >= pieceFirst || pieceFirst == 0) && (offset < pieceEnd || pieceEnd >= frames);
}

int32 PLUGIN_API SplitEventList::getEventCount()
{
    if (host == nullptr)
        return 0;
    int32 inside = 0;
    const int32 events = host->getEventCount();
    for (int32 i = 0; i < events; ++i)
    {
        Event e {};
        if (host->getEvent(i, e) == kResultOk && inPiece(e.sampleOffset))
            ++inside;
    }
    return inside;
}

tresult PLUGIN_API SplitEventList::getEvent(int32 index, Event& e)
{
    if (host == nullptr || index < 0)
        return kInvalidArgument;
    const int32 events = host->getEventCount();
    for (int32 i = 0, inside = 0; i < events; ++i)
    {
        Event candidate {};
        // Skips just what getEventCount() leaves out, so the indexes below that count each find an
        // event.
        if (host->getEvent(i, candidate) != kResultOk || ! inPiece(candidate.sampleOffset))
            continue;
        if (inside++ == index)
        {
            e = candidate;
            // In a piece that starts at 64, offset 70 becomes 6.
            e.sampleOffset -= pieceFirst;
            return kResultOk;
        }
    }
    return kInvalidArgument;
}

tresult PLUGIN_API SplitEventList::addEvent(Event& e)
{
    if (host == nullptr)
        return kResultFalse;
    Event moved = e;
    // The shift is made on a copy, so the caller's event keeps its own offset.
    moved.sampleOffset += pieceFirst;
    return host->addEvent(moved);
}

tresult PLUGIN_API SplitEventList::queryInterface(const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, IEventList::iid))
    {
        *object = static_cast<IEventList*>(this);
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}
} // namespace quorvin::vst3
