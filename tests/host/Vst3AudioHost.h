#pragma once

// A plug-in's audio component driven the way a VST3 host drives it, through the binary
// interface only: made by the module's factory, its state restored from bytes, its main
// buses activated, set up for a rate and an announced block, and called to process with a
// playing timeline's context and, when a test gives them, parameter changes. The calls may
// be of any size, larger than announced too, as some hosts make them.

#include "GuardPagedChannels.h"
#include "Vst3Abi.h"
#include "Vst3Module.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest
{
/** The host's input parameter changes of one call: points per parameter, in order. */
class HostParameterChanges final : public Steinberg::Vst::IParameterChanges
{
public:
    /** Adds a point to the queue of parameter id (made on its first point). */
    void add(uint32_t id, int32_t sampleOffset, double value);

    int32_t getParameterCount() override { return static_cast<int32_t>(queues.size()); }
    Steinberg::Vst::IParamValueQueue* getParameterData(int32_t index) override;
    Steinberg::Vst::IParamValueQueue* addParameterData(const uint32_t& id, int32_t& index) override;

    int32_t queryInterface(const uint8_t* iid, void** object) override;
    uint32_t addRef() override { return 1; }  // the test owns it
    uint32_t release() override { return 1; }

private:
    class Queue final : public Steinberg::Vst::IParamValueQueue
    {
    public:
        explicit Queue(uint32_t parameter) : id(parameter) {}
        uint32_t getParameterId() override { return id; }
        int32_t getPointCount() override { return static_cast<int32_t>(points.size()); }
        int32_t getPoint(int32_t index, int32_t& sampleOffset, double& value) override;
        int32_t addPoint(int32_t sampleOffset, double value, int32_t& index) override;
        int32_t queryInterface(const uint8_t* iid, void** object) override;
        uint32_t addRef() override { return 1; }
        uint32_t release() override { return 1; }

        uint32_t id;
        std::vector<std::pair<int32_t, double>> points;
    };
    std::vector<Queue> queues;
};

/** One instance of a module's audio component, processing stereo in place of a host. */
class Vst3AudioHost
{
public:
    Vst3AudioHost(const Vst3Module& module, const ClassId& componentClass);
    ~Vst3AudioHost();
    Vst3AudioHost(const Vst3AudioHost&) = delete;
    Vst3AudioHost& operator=(const Vst3AudioHost&) = delete;

    bool ok() const { return processor != nullptr; }
    const std::string& error() const { return errorText; }

    /** Makes the component's controller and connects the two as a host does; they stay
        connected for as long as this instance lives. */
    bool connectController(const Vst3Module& module);

    /** The id of the parameter the connected controller marks as its bypass, as a host
        finds it; false when there is none. */
    bool findBypassParameter(uint32_t& id);

    /** Restores the component's state from bytes, as a host loading a project does. */
    bool restoreState(const std::string& bytes);

    /** Activates the main buses, announces rate and block (offline or in real time), and
        starts processing; false when the component refuses a step. */
    bool start(double rate, int32_t maxBlock, bool offline);

    /** Stops processing and deactivates; the destructor does it too. */
    void stop();

    /** One process call of frames frames: stereo inputs and outputs (the outputs may be the
        inputs), the timeline playing at host frame position (at 120 bpm in 4/4), with the
        given parameter changes. Returns the component's result. */
    int32_t process(float* const* inputs, float* const* outputs, int32_t frames, int64_t position,
                    Steinberg::Vst::IParameterChanges* changes = nullptr);

    /** The component as the factory made it, and its audio processor (not counted). */
    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;

private:
    Steinberg::Vst::IEditController* controller = nullptr;
    Steinberg::Vst::IConnectionPoint* componentPoint = nullptr;
    Steinberg::Vst::IConnectionPoint* controllerPoint = nullptr;
    bool connected = false;
    bool started = false;
    double sampleRate = 0.0;
    bool offlineMode = false;
    std::string errorText;
};

extern const ClassId audioProcessorIid, processContextRequirementsIid, parameterChangesIid, paramValueQueueIid;
} // namespace qvtest
