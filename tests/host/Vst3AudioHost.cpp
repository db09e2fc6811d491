/*
 * Drives a plug-in's audio side as a host does, without an editor. The constructor creates the
 * component and asks it for its processor; connectController can add the edit controller, and
 * restoreState hands over saved bytes. start prepares both sides for a rate and block size,
 * process then runs one stereo block at a given timeline position, and stop undoes start.
 * Parameter changes travel to process in a HostParameterChanges, which holds one queue of points
 * per parameter. The host's own objects do not count references, so their lifetime is their C++
 * scope.
 */
#include "Vst3AudioHost.h"

#include <algorithm>
#include <cstring>

namespace qvtest
{
using namespace Steinberg;

const ClassId audioProcessorIid = classIdFromWords(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
const ClassId processContextRequirementsIid = classIdFromWords(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
const ClassId parameterChangesIid = classIdFromWords(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
const ClassId paramValueQueueIid = classIdFromWords(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);

namespace
{
// Kept here too: the editor host's copies would bring its X11 code into every program.
const ClassId unknownIid = classIdFromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
const ClassId componentIid = classIdFromWords(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
const ClassId editControllerIid = classIdFromWords(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
const ClassId connectionPointIid = classIdFromWords(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);

constexpr int32_t resultOk = 0;
constexpr int32_t noInterface = -1;
constexpr int32_t resultFalse = 1;
constexpr int32_t invalidArgument = 2;

// Both ids are compared as 16 raw bytes, so iid must point to at least that many.
bool sameId(const uint8_t* a, const ClassId& b)
{
    return std::memcmp(a, b.data(), 16) == 0;
}

/** A readable stream over bytes, as a host hands a saved state to setState. */
class ReadStream final : public IBStream
{
public:
    // Keeps a reference, not a copy: the string must outlive the stream and stay unchanged while
    // it is read.
    explicit ReadStream(const std::string& data) : bytes(data) {}

    int32_t read(void* buffer, int32_t numBytes, int32_t* numBytesRead) override
    {
        // A request past the end is cut short and still succeeds, the count telling how much came:
        // with 10 bytes and at = 8, asking for 4 gives 2. A negative request gives 0. The
        // subtraction cannot wrap, because at never exceeds the size.
        const auto n = static_cast<size_t>(std::clamp<int64_t>(numBytes, 0, static_cast<int64_t>(bytes.size() - at)));
        std::memcpy(buffer, bytes.data() + at, n);
        at += n;
        if (numBytesRead != nullptr)
            *numBytesRead = static_cast<int32_t>(n);
        return resultOk;
    }
    int32_t write(void*, int32_t, int32_t* numBytesWritten) override
    {
        if (numBytesWritten != nullptr)
            *numBytesWritten = 0;
        return resultFalse;
    }
    int32_t seek(int64_t pos, int32_t mode, int64_t* result) override
    {
        // Mode 0 counts from the start, 1 from the current position, and other values from the
        // end. The result is held within the data: of 10 bytes, mode 2 with pos -4 lands on 6, and
        // with pos 5 on 10.
        const int64_t base = mode == 0 ? 0 : mode == 1 ? static_cast<int64_t>(at) : static_cast<int64_t>(bytes.size());
        at = static_cast<size_t>(std::clamp<int64_t>(base + pos, 0, static_cast<int64_t>(bytes.size())));
        if (result != nullptr)
            *result = static_cast<int64_t>(at);
        return resultOk;
    }
    int32_t tell(int64_t* pos) override
    {
        if (pos != nullptr)
            *pos = static_cast<int64_t>(at);
        return resultOk;
    }
    int32_t queryInterface(const uint8_t*, void** object) override
    {
        *object = nullptr;
        return noInterface;
    }
    uint32_t addRef() override { return 1; }
    uint32_t release() override { return 1; }

private:
    const std::string& bytes;
    size_t at = 0;
};
} // namespace

// Points for the same id share a queue: add(7, 0, 0.5) and then add(7, 64, 1.0) leave one queue
// with two points.
void HostParameterChanges::add(uint32_t id, int32_t sampleOffset, double value)
{
    int32_t index = 0;
    auto* queue = addParameterData(id, index);
    int32_t point = 0;
    queue->addPoint(sampleOffset, value, point);
}

Vst::IParamValueQueue* HostParameterChanges::getParameterData(int32_t index)
{
    return index >= 0 && index < static_cast<int32_t>(queues.size()) ? &queues[static_cast<size_t>(index)] : nullptr;
}

Vst::IParamValueQueue* HostParameterChanges::addParameterData(const uint32_t& id, int32_t& index)
{
    // An existing queue is handed back, so that a parameter never appears twice in the list.
    for (size_t i = 0; i < queues.size(); ++i)
        if (queues[i].id == id)
        {
            index = static_cast<int32_t>(i);
            return &queues[i];
        }
    queues.emplace_back(id);
    index = static_cast<int32_t>(queues.size() - 1);
    return &queues.back();
}

int32_t HostParameterChanges::queryInterface(const uint8_t* iid, void** object)
{
    const bool mine = sameId(iid, unknownIid) || sameId(iid, parameterChangesIid);
    *object = mine ? static_cast<Vst::IParameterChanges*>(this) : nullptr;
    return mine ? resultOk : noInterface;
}

int32_t HostParameterChanges::Queue::getPoint(int32_t index, int32_t& sampleOffset, double& value)
{
    if (index < 0 || index >= static_cast<int32_t>(points.size()))
        return invalidArgument;
    sampleOffset = points[static_cast<size_t>(index)].first;
    value = points[static_cast<size_t>(index)].second;
    return resultOk;
}

int32_t HostParameterChanges::Queue::addPoint(int32_t sampleOffset, double value, int32_t& index)
{
    // Points stay in the order they are added, without sorting by offset, so the caller adds them
    // in ascending sample order.
    points.emplace_back(sampleOffset, value);
    index = static_cast<int32_t>(points.size() - 1);
    return resultOk;
}

int32_t HostParameterChanges::Queue::queryInterface(const uint8_t* iid, void** object)
{
    const bool mine = sameId(iid, unknownIid) || sameId(iid, paramValueQueueIid);
    *object = mine ? static_cast<Vst::IParamValueQueue*>(this) : nullptr;
    return mine ? resultOk : noInterface;
}

// On failure errorText says why and processor stays null, which is what start checks before doing
// anything.
Vst3AudioHost::Vst3AudioHost(const Vst3Module& module, const ClassId& componentClass)
{
    auto* factory = static_cast<IPluginFactory*>(module.factoryObject());
    if (factory == nullptr)
    {
        errorText = "module not open";
        return;
    }
    void* object = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(componentClass.data()), reinterpret_cast<const char*>(componentIid.data()),
                                &object)
            != resultOk
        || object == nullptr)
    {
        errorText = "no component";
        return;
    }
    component = static_cast<Vst::IComponent*>(object);
    if (component->initialize(nullptr) != resultOk)
    {
        errorText = "component did not initialise";
        return;
    }
    object = nullptr;
    // The processor is another interface of the same object, with a reference of its own that the
    // destructor gives back.
    if (component->queryInterface(audioProcessorIid.data(), &object) != resultOk || object == nullptr)
    {
        errorText = "no audio processor";
        return;
    }
    processor = static_cast<Vst::IAudioProcessor*>(object);
}

Vst3AudioHost::~Vst3AudioHost()
{
    // Processing ends first, then the two halves are disconnected while both still exist. The
    // component goes last, after the interface pointers taken from it are released.
    stop();
    if (connected)
    {
        componentPoint->disconnect(controllerPoint);
        controllerPoint->disconnect(componentPoint);
    }
    if (componentPoint != nullptr)
        componentPoint->release();
    if (controllerPoint != nullptr)
        controllerPoint->release();
    if (controller != nullptr)
    {
        controller->terminate();
        controller->release();
    }
    if (processor != nullptr)
        processor->release();
    if (component != nullptr)
    {
        component->terminate();
        component->release();
    }
}

bool Vst3AudioHost::connectController(const Vst3Module& module)
{
    auto* factory = static_cast<IPluginFactory*>(module.factoryObject());
    // The component names its controller's class, and the same factory creates it. A controller
    // that already exists makes this return false, so a second call cannot replace the first one.
    uint8_t controllerClass[16] {};
    if (factory == nullptr || component == nullptr || controller != nullptr
        || component->getControllerClassId(controllerClass) != resultOk)
        return false;
    void* object = nullptr;
    if (factory->createInstance(reinterpret_cast<const char*>(controllerClass), reinterpret_cast<const char*>(editControllerIid.data()), &object)
            != resultOk
        || object == nullptr)
        return false;
    // Stored before it is initialised, so the destructor cleans it up on the failure paths below.
    controller = static_cast<Vst::IEditController*>(object);
    void* a = nullptr;
    void* b = nullptr;
    if (controller->initialize(nullptr) != resultOk || component->queryInterface(connectionPointIid.data(), &a) != resultOk
        || controller->queryInterface(connectionPointIid.data(), &b) != resultOk)
        return false;
    componentPoint = static_cast<Vst::IConnectionPoint*>(a);
    controllerPoint = static_cast<Vst::IConnectionPoint*>(b);
    // Each side has to be told of the other; connected is set only when both calls succeed.
    connected = componentPoint->connect(controllerPoint) == resultOk && controllerPoint->connect(componentPoint) == resultOk;
    return connected;
}

bool Vst3AudioHost::findBypassParameter(uint32_t& id)
{
    // The first parameter flagged as bypass wins; id is left untouched when false is returned.
    if (! connected)
        return false;
    const int32_t count = controller->getParameterCount();
    for (int32_t i = 0; i < count; ++i)
    {
        Vst::ParameterInfo info;
        if (controller->getParameterInfo(i, &info) == resultOk && (info.flags & Vst::ParameterInfo::kIsBypass) != 0)
        {
            id = info.id;
            return true;
        }
    }
    return false;
}

bool Vst3AudioHost::restoreState(const std::string& bytes)
{
    // The stream lives only for this call, and its addRef does not prolong that, so the component
    // must be done with it when setState returns.
    ReadStream stream(bytes);
    return component != nullptr && component->setState(&stream) == resultOk;
}

bool Vst3AudioHost::start(double rate, int32_t maxBlock, bool offline)
{
    if (processor == nullptr)
        return false;
    // Setup is only allowed while the component is inactive, so a running host is stopped first
    // and start can be called again with another rate or block size.
    stop();
    constexpr int32_t audio = 0, input = 0, output = 1;
    component->activateBus(audio, input, 0, 1);
    component->activateBus(audio, output, 0, 1);
    Vst::ProcessSetup setup;
    setup.processMode = offline ? 2 : 0;
    setup.symbolicSampleSize = 0;
    setup.maxSamplesPerBlock = maxBlock;
    setup.sampleRate = rate;
    // The order matters: setup, then setActive, then setProcessing. A refusal returns before
    // started is set, so stop does nothing afterwards.
    if (processor->setupProcessing(setup) != resultOk)
    {
        errorText = "setupProcessing refused";
        return false;
    }
    if (component->setActive(1) != resultOk)
    {
        errorText = "setActive refused";
        return false;
    }
    processor->setProcessing(1);
    started = true;
    sampleRate = rate;
    offlineMode = offline;
    return true;
}

void Vst3AudioHost::stop()
{
    if (! started)
        return;
    // The reverse of start: processing is switched off before the component is deactivated.
    processor->setProcessing(0);
    component->setActive(0);
    started = false;
}

int32_t Vst3AudioHost::process(float* const* inputs, float* const* outputs, int32_t frames, int64_t position,
                               Vst::IParameterChanges* changes)
{
    // Exactly two channels each way are read from the arrays, so both need two valid pointers. The
    // local copies provide the non-const pointer arrays the bus structure takes. Call this only
    // after a successful start, with frames no larger than its maxBlock.
    float* in[2] = { inputs[0], inputs[1] };
    float* out[2] = { outputs[0], outputs[1] };
    Vst::AudioBusBuffers inBus, outBus;
    inBus.numChannels = outBus.numChannels = 2;
    inBus.channelBuffers32 = in;
    outBus.channelBuffers32 = out;

    Vst::ProcessContext context;
    context.state = Vst::ProcessContext::kPlaying | Vst::ProcessContext::kProjectTimeMusicValid | Vst::ProcessContext::kTempoValid
                    | Vst::ProcessContext::kBarPositionValid | Vst::ProcessContext::kTimeSigValid
                    | Vst::ProcessContext::kContTimeValid;
    context.sampleRate = sampleRate;
    context.projectTimeSamples = position;
    context.continousTimeSamples = position;
    context.tempo = 120.0;
    context.timeSigNumerator = 4;
    context.timeSigDenominator = 4;
    // Quarter notes at 120 per minute, so two per second: position 144000 at 48000 Hz is 3 s, or
    // 6.0. Change the factor together with the tempo above.
    context.projectTimeMusic = static_cast<double>(position) / sampleRate * 2.0;
    // The start of the current 4/4 bar, found by dropping the fraction of the bar count: 6.0 / 4
    // is 1.5, which becomes 1, so the bar starts at 4.0. The cast rounds toward zero, so this
    // holds for positions from 0 up.
    context.barPositionMusic = 4.0 * static_cast<double>(static_cast<int64_t>(context.projectTimeMusic / 4.0));

    Vst::ProcessData data;
    // The mode has to match the one given to setupProcessing, which is why start remembers it.
    data.processMode = offlineMode ? 2 : 0;
    data.numSamples = frames;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = changes;
    data.processContext = &context;
    return processor->process(data);
}
} // namespace qvtest
