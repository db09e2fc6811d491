#pragma once

#include "vst3/CountedUnknown.h"
#include "vst3/ForwardedUnitInfo.h"
#include "vst3/ProcessSplitter.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <atomic>

namespace quorvin::vst3
{
/** The audio component the host gets: the framework's, with every process call larger than
    the block the framework was prepared for handed on in pieces no larger than it
    (ProcessSplitter). The framework sizes its buffers by the block setupProcessing announces
    and copies each call's frames into them with no bound; hosts exceed their announcement
    now and then (a render after a change of the buffer size, an offline bounce, a host that
    announces a small block and renders in large ones). So the framework is told at least
    frameworkMinimumBlock, the block the processor's sources hold whatever the host
    announces: calls up to it reach the processor whole, as they do in-process, and longer
    ones in pieces of that size. A call larger than announced with parameter changes past its
    first announced block is also cut where the announced blocks holding them begin: the
    framework applies a call's changes from its first frame, and so applies each where it
    would have for a host calling in announced blocks.

    Every interface of the framework's component is answered by this object itself and
    forwarded: IComponent, IAudioProcessor, IUnitInfo, IConnectionPoint and
    IProcessContextRequirements, each while the framework's component offers it. Any other
    interface id is passed on to the framework's component, and its answer handed out unless
    it is that component itself (which would reach process() without the guard): the
    framework's own processor object, which its controller looks for behind a connection
    point, stays reachable. Calls come on the threads the host makes them on; process() on
    the audio thread, setupProcessing() never beside it. */
class GuardedComponent final
    : public CountedUnknown<GuardedComponent, Steinberg::Vst::IComponent, Steinberg::Vst::IAudioProcessor,
                            ForwardedUnitInfo, Steinberg::Vst::IConnectionPoint,
                            Steinberg::Vst::IProcessContextRequirements>
{
public:
    /** Takes over the reference held on inner. */
    explicit GuardedComponent(Steinberg::Vst::IComponent* inner);

    /** The block the framework prepares for before the host announces one (it is made with
        this size and prepares it on initialize()). */
    static constexpr Steinberg::int32 frameworkDefaultBlock = 1024;

    /** The least block the framework is prepared for: the processor's own scratch size
        (QuorvinPluginAudioProcessor::minimumScratchSamples), which it allocates whatever the
        announcement; only the framework's two scratch buffers grow with it. */
    static constexpr Steinberg::int32 frameworkMinimumBlock = 32768;

    // IPluginBase
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    // IComponent
    Steinberg::tresult PLUGIN_API getControllerClassId(Steinberg::TUID classId) override;
    Steinberg::tresult PLUGIN_API setIoMode(Steinberg::Vst::IoMode mode) override;
    Steinberg::int32 PLUGIN_API getBusCount(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir) override;
    Steinberg::tresult PLUGIN_API getBusInfo(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                             Steinberg::Vst::BusInfo& bus) override;
    Steinberg::tresult PLUGIN_API getRoutingInfo(Steinberg::Vst::RoutingInfo& inInfo, Steinberg::Vst::RoutingInfo& outInfo) override;
    Steinberg::tresult PLUGIN_API activateBus(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                              Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) override;
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) override;

    // IAudioProcessor
    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs, Steinberg::int32 numIns,
                                                     Steinberg::Vst::SpeakerArrangement* outputs, Steinberg::int32 numOuts) override;
    Steinberg::tresult PLUGIN_API getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                    Steinberg::Vst::SpeakerArrangement& arr) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 symbolicSampleSize) override;
    Steinberg::uint32 PLUGIN_API getLatencySamples() override;
    Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;


    // IConnectionPoint
    Steinberg::tresult PLUGIN_API connect(Steinberg::Vst::IConnectionPoint* other) override;
    Steinberg::tresult PLUGIN_API disconnect(Steinberg::Vst::IConnectionPoint* other) override;
    Steinberg::tresult PLUGIN_API notify(Steinberg::Vst::IMessage* message) override;

    // IProcessContextRequirements
    Steinberg::uint32 PLUGIN_API getProcessContextRequirements() override;

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** object) override;

private:
    friend CountedUnknown;
    ~GuardedComponent();

    /** Whether an answer of the framework's component is that component itself. */
    bool isInnerComponent(void* answer) const;

    Steinberg::Vst::IComponent* inner;
    // The framework component's other interfaces, each held while it offers it.
    Steinberg::Vst::IAudioProcessor* innerProcessor = nullptr;
    Steinberg::Vst::IConnectionPoint* innerPoint = nullptr;
    Steinberg::Vst::IProcessContextRequirements* innerContext = nullptr;

    // The framework's prepared block and sample size, as the last setupProcessing it took
    // left them (written while not processing, read by process()).
    std::atomic<Steinberg::int32> preparedBlock { frameworkDefaultBlock };
    std::atomic<Steinberg::int32> announcedBlock { frameworkDefaultBlock }; // the host's own
    std::atomic<Steinberg::int32> sampleSize { Steinberg::Vst::kSample32 };
    std::atomic<double> preparedRate { 44100.0 };
    ProcessSplitter splitter;
};
} // namespace quorvin::vst3
