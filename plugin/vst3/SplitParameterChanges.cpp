/*
 * Presents one piece of a host's parameter changes as a change list of its own, without copying
 * points. Aiming the list takes the host's queue count and points one queue view at each host
 * queue; the list then hands those views out by index. A view reads the host's queue anew on each
 * request, and counting and fetching points share one membership test, so their indexes agree.
 */
#include "vst3/SplitParameterChanges.h"

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

namespace
{
template <typename Self, typename Interface>
tresult answerOwn(Self* self, const TUID iid, void** object)
{
    if (object == nullptr)
        return kInvalidArgument;
    // No reference is added here, since addRef and release of both classes return 1 and count
    // nothing.
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Interface::iid))
    {
        *object = static_cast<Interface*>(self);
        return kResultOk;
    }
    *object = nullptr;
    return kNoInterface;
}
} // namespace

bool SplitParameterChanges::aim(IParameterChanges* hostChanges, int32 first, int32 end, int32 callFrames) noexcept
{
    host = hostChanges;
    count = host != nullptr ? host->getParameterCount() : 0;
    // With count at 0, getParameterData answers null for every index, so queues left from an
    // earlier aim stay out of reach.
    if (count < 0 || count > maximumQueues)
    {
        count = 0;
        return false;
    }
    for (int32 i = 0; i < count; ++i)
        queues[static_cast<size_t>(i)].aim(host->getParameterData(i), first, end, callFrames);
    return true;
}

int32 PLUGIN_API SplitParameterChanges::getParameterCount()
{
    return count;
}

IParamValueQueue* PLUGIN_API SplitParameterChanges::getParameterData(int32 index)
{
    return index >= 0 && index < count ? &queues[static_cast<size_t>(index)] : nullptr;
}

IParamValueQueue* PLUGIN_API SplitParameterChanges::addParameterData(const ParamID&, int32& index)
{
    index = -1;
    return nullptr;
}

tresult PLUGIN_API SplitParameterChanges::queryInterface(const TUID iid, void** object)
{
    return answerOwn<SplitParameterChanges, IParameterChanges>(this, iid, object);
}

void SplitParameterChanges::Queue::aim(IParamValueQueue* hostQueue, int32 first, int32 end, int32 callFrames) noexcept
{
    host = hostQueue;
    pieceFirst = first;
    pieceEnd = end;
    frames = callFrames;
}

bool SplitParameterChanges::Queue::inPiece(int32 offset) const noexcept
{
    // In a call of 1024 frames split at 512, offset 512 goes to the second piece, -3 to the first
    // and 1024 to the second.
    return (offset >= pieceFirst || pieceFirst == 0) && (offset < pieceEnd || pieceEnd >= frames);
}

ParamID PLUGIN_API SplitParameterChanges::Queue::getParameterId()
{
    return host != nullptr ? host->getParameterId() : kNoParamId;
}

int32 PLUGIN_API SplitParameterChanges::Queue::getPointCount()
{
    if (host == nullptr)
        return 0;
    int32 inside = 0;
    const int32 points = host->getPointCount();
    for (int32 i = 0; i < points; ++i)
    {
        int32 offset = 0;
        ParamValue value = 0.0;
        if (host->getPoint(i, offset, value) == kResultOk && inPiece(offset))
            ++inside;
    }
    return inside;
}

tresult PLUGIN_API SplitParameterChanges::Queue::getPoint(int32 index, int32& sampleOffset, ParamValue& value)
{
    if (host == nullptr || index < 0)
        return kInvalidArgument;
    const int32 points = host->getPointCount();
    // The scan restarts at the host's first point because index counts only points in the piece:
    // with offsets 100, 600 and 700 and piece [512, 1024), index 1 finds 700 and reports 188.
    for (int32 i = 0, inside = 0; i < points; ++i)
    {
        int32 offset = 0;
        ParamValue v = 0.0;
        if (host->getPoint(i, offset, v) != kResultOk || ! inPiece(offset))
            continue;
        if (inside++ == index)
        {
            sampleOffset = offset - pieceFirst;
            value = v;
            return kResultOk;
        }
    }
    return kInvalidArgument;
}

tresult PLUGIN_API SplitParameterChanges::Queue::addPoint(int32, ParamValue, int32& index)
{
    index = -1;
    return kResultFalse;
}

tresult PLUGIN_API SplitParameterChanges::Queue::queryInterface(const TUID iid, void** object)
{
    return answerOwn<Queue, IParamValueQueue>(this, iid, object);
}
} // namespace quorvin::vst3
