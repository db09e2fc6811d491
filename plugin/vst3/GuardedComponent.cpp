/*
 * Stands between the host and the inner component, passing calls through and stepping in at
 * setupProcessing, process and queryInterface. setupProcessing raises the announced block to a
 * minimum and, once the inner processor accepts, stores the block sizes, sample format and rate in
 * atomics. process reads those to choose between a direct call and the splitter. queryInterface
 * decides which object the host may hold, so that no answer leads around process. An interface the
 * inner component lacks is a null pointer here, and its methods then return kNotImplemented or
 * zero.
 */
#include "vst3/GuardedComponent.h"

#include "vst3/OfferedInterface.h"

#include <algorithm>

namespace quorvin::vst3
{
using namespace Steinberg;
using namespace Steinberg::Vst;

// The other pointers are queried from inner, and members are initialised in the order the class
// declares them, so inner must stay declared first. A pointer is null when the component does not
// offer that interface.
GuardedComponent::GuardedComponent(IComponent* innerComponent)
    : inner(innerComponent),
      innerProcessor(offered<IAudioProcessor>(inner)),
      innerPoint(offered<IConnectionPoint>(inner)),
      innerContext(offered<IProcessContextRequirements>(inner))
{
    // Set in the body because innerUnits belongs to the base class ForwardedUnitInfo, and an
    // initialiser list cannot name a base's member.
    innerUnits = offered<IUnitInfo>(inner);
}

GuardedComponent::~GuardedComponent()
{
    // Each interface holds its own reference on the framework's component. The one taken over by
    // the constructor goes last, so inner stays valid while the others are let go.
    letGo(innerContext);
    letGo(innerPoint);
    letGo(innerUnits);
    letGo(innerProcessor);
    inner->release();
}

// IPluginBase and IComponent
tresult PLUGIN_API GuardedComponent::initialize(FUnknown* context) { return inner->initialize(context); }
tresult PLUGIN_API GuardedComponent::terminate() { return inner->terminate(); }
tresult PLUGIN_API GuardedComponent::getControllerClassId(TUID classId) { return inner->getControllerClassId(classId); }
tresult PLUGIN_API GuardedComponent::setIoMode(IoMode mode) { return inner->setIoMode(mode); }
int32 PLUGIN_API GuardedComponent::getBusCount(MediaType type, BusDirection dir) { return inner->getBusCount(type, dir); }
tresult PLUGIN_API GuardedComponent::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus)
{
    return inner->getBusInfo(type, dir, index, bus);
}
tresult PLUGIN_API GuardedComponent::getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) { return inner->getRoutingInfo(inInfo, outInfo); }
tresult PLUGIN_API GuardedComponent::activateBus(MediaType type, BusDirection dir, int32 index, TBool state)
{
    return inner->activateBus(type, dir, index, state);
}
tresult PLUGIN_API GuardedComponent::setActive(TBool state) { return inner->setActive(state); }
tresult PLUGIN_API GuardedComponent::setState(IBStream* state) { return inner->setState(state); }
tresult PLUGIN_API GuardedComponent::getState(IBStream* state) { return inner->getState(state); }

// IAudioProcessor
tresult PLUGIN_API GuardedComponent::setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs, int32 numOuts)
{
    return innerProcessor != nullptr ? innerProcessor->setBusArrangements(inputs, numIns, outputs, numOuts) : kNotImplemented;
}
tresult PLUGIN_API GuardedComponent::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr)
{
    return innerProcessor != nullptr ? innerProcessor->getBusArrangement(dir, index, arr) : kNotImplemented;
}
tresult PLUGIN_API GuardedComponent::canProcessSampleSize(int32 symbolicSampleSize)
{
    return innerProcessor != nullptr ? innerProcessor->canProcessSampleSize(symbolicSampleSize) : kNotImplemented;
}
// The return type carries no error, so a missing processor reports no latency.
uint32 PLUGIN_API GuardedComponent::getLatencySamples() { return innerProcessor != nullptr ? innerProcessor->getLatencySamples() : 0; }

tresult PLUGIN_API GuardedComponent::setupProcessing(ProcessSetup& setup)
{
    if (innerProcessor == nullptr)
        return kNotImplemented;
    // The framework prepares for at least the block the processor's sources hold anyway:
    // calls up to it then reach them whole, as in-process calls do.
    ProcessSetup prepared = setup;
    // An announced block of 512 is prepared as 32768, and one of 65536 stays 65536. The change is
    // made on a copy, so the host's own setup keeps the size it announced.
    prepared.maxSamplesPerBlock = std::max(setup.maxSamplesPerBlock, frameworkMinimumBlock);
    const tresult r = innerProcessor->setupProcessing(prepared);
    // What the framework prepared for is what it took: a setup it refused changed nothing.
    if (r == kResultOk)
    {
        // Kept apart from the prepared size because process cuts at announced blocks when late
        // parameter changes need it. The floor of 1 keeps a block length usable as a step: an
        // announcement of 0 is stored as 1, while 32768 is prepared.
        announcedBlock.store(std::max(setup.maxSamplesPerBlock, 1), std::memory_order_release);
        preparedBlock.store(prepared.maxSamplesPerBlock, std::memory_order_release);
        sampleSize.store(prepared.symbolicSampleSize, std::memory_order_release);
        preparedRate.store(prepared.sampleRate, std::memory_order_release);
    }
    return r;
}

tresult PLUGIN_API GuardedComponent::setProcessing(TBool state)
{
    return innerProcessor != nullptr ? innerProcessor->setProcessing(state) : kNotImplemented;
}

// With 512 announced and 32768 prepared, a call of 512 frames goes straight through. One of 2048
// does too, unless it has parameter changes past frame 512, which send it to the splitter. One of
// 40000 is always split, being over the prepared limit. Before any accepted setup both sizes are
// 1024, so any longer call is split.
tresult PLUGIN_API GuardedComponent::process(ProcessData& data)
{
    if (innerProcessor == nullptr)
        return kNotImplemented;
    // A call the host announced, or one the framework holds whose changes all fall in its
    // first announced block, goes as it is.
    const int32 limit = preparedBlock.load(std::memory_order_acquire);
    const int32 announced = announcedBlock.load(std::memory_order_acquire);
    // Calls of zero or fewer frames also go on as they are: hosts use empty calls to flush
    // parameter changes, and there is nothing to cut.
    if (data.numSamples <= announced || data.numSamples <= 0
        || (data.numSamples <= limit && ! ProcessSplitter::changesAfterFirstBlock(data.inputParameterChanges, data.numSamples, announced)))
        return innerProcessor->process(data);
    // Bytes per sample, which the splitter needs to move the channel pointers from piece to piece:
    // 8 for double, 4 for float.
    const int bytes = sampleSize.load(std::memory_order_acquire) == kSample64 ? 8 : 4;
    return splitter.process(*innerProcessor, data, limit, announced, bytes, preparedRate.load(std::memory_order_acquire));
}

uint32 PLUGIN_API GuardedComponent::getTailSamples() { return innerProcessor != nullptr ? innerProcessor->getTailSamples() : 0; }

// IUnitInfo

// IConnectionPoint
tresult PLUGIN_API GuardedComponent::connect(IConnectionPoint* other) { return innerPoint != nullptr ? innerPoint->connect(other) : kNotImplemented; }
tresult PLUGIN_API GuardedComponent::disconnect(IConnectionPoint* other)
{
    return innerPoint != nullptr ? innerPoint->disconnect(other) : kNotImplemented;
}
tresult PLUGIN_API GuardedComponent::notify(IMessage* message) { return innerPoint != nullptr ? innerPoint->notify(message) : kNotImplemented; }

// IProcessContextRequirements
uint32 PLUGIN_API GuardedComponent::getProcessContextRequirements()
{
    // The result is a set of flags, so 0 asks the host for no process context fields.
    return innerContext != nullptr ? innerContext->getProcessContextRequirements() : 0;
}

// Compares addresses only. With several base interfaces one object can answer at different
// addresses, so each interface pointer held here is checked, not just inner.
bool GuardedComponent::isInnerComponent(void* answer) const
{
    // The framework's component answers for itself with one of these (its own class id with
    // its first base, the component). Its other objects are not asked anything here: its
    // processor object answers no query.
    return answer == inner || answer == innerProcessor || answer == innerUnits || answer == innerPoint || answer == innerContext;
}

tresult PLUGIN_API GuardedComponent::queryInterface(const TUID iid, void** object)
{
    // The result is cleared before any test, so a caller that ignores a failure finds null and not
    // a stale pointer.
    if (object == nullptr)
        return kInvalidArgument;
    *object = nullptr;
    const auto is = [&](const TUID other) { return FUnknownPrivate::iidEqual(iid, other); };
    // Each cast picks the base whose method table matches the id asked for; storing plain this
    // would give the host the wrong table. FUnknown always resolves to the IComponent base, so the
    // object has one identity.
    if (is(FUnknown::iid) || is(IPluginBase::iid) || is(IComponent::iid))
        *object = static_cast<IComponent*>(this);
    else if (is(IAudioProcessor::iid) && innerProcessor != nullptr)
        *object = static_cast<IAudioProcessor*>(this);
    else if (is(IUnitInfo::iid) && innerUnits != nullptr)
        *object = static_cast<IUnitInfo*>(this);
    else if (is(IConnectionPoint::iid) && innerPoint != nullptr)
        *object = static_cast<IConnectionPoint*>(this);
    else if (is(IProcessContextRequirements::iid) && innerContext != nullptr)
        *object = static_cast<IProcessContextRequirements*>(this);
    if (*object != nullptr)
    {
        // The caller owns this reference and must release it.
        addRef();
        return kResultOk;
    }
    // The framework's own objects behind its component (its processor, which its controller
    // asks a connection point for), but never the component itself.
    void* answer = nullptr;
    // A successful query comes with a reference. It is either passed to the host along with the
    // pointer at the end, or dropped just below.
    if (inner->queryInterface(iid, &answer) != kResultOk || answer == nullptr)
        return kNoInterface;
    if (isInnerComponent(answer))
    {
        // Without this release each refused query would leave a reference behind and the
        // framework's component would never be deleted.
        static_cast<FUnknown*>(answer)->release();
        return kNoInterface;
    }
    *object = answer;
    return kResultOk;
}
} // namespace quorvin::vst3
