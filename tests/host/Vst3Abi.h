#pragma once

#include <cstdint>

// A VST3 module's binary interface as a host sees it (Itanium C++ ABI vtables), without
// the SDK. The interfaces carry the names the module gives them: a call through a pointer whose class is not among the
// object's own (by name, the way the runtime compares types across modules) is undefined,
// and UBSan's checks of calls and member calls report it. These classes must not have
// internal linkage either: the compiler would then know that nothing implements them and
// turn every call into a pure-virtual call.
namespace Steinberg
{
struct FactoryInfoBlock
{
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};

struct ClassInfoBlock
{
    uint8_t cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
};

struct ClassInfo2Block
{
    uint8_t cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t classFlags;
    char subCategories[128];
    char vendor[64];
    char version[64];
    char sdkVersion[64];
};

class FUnknown
{
public:
    virtual int32_t queryInterface(const uint8_t* iid, void** object) = 0;
    virtual uint32_t addRef() = 0;
    virtual uint32_t release() = 0;
};

class IPluginFactory : public FUnknown
{
public:
    virtual int32_t getFactoryInfo(FactoryInfoBlock* info) = 0;
    virtual int32_t countClasses() = 0;
    virtual int32_t getClassInfo(int32_t index, ClassInfoBlock* info) = 0;
    virtual int32_t createInstance(const char* cid, const char* iid, void** object) = 0;
};

class IPluginFactory2 : public IPluginFactory
{
public:
    virtual int32_t getClassInfo2(int32_t index, ClassInfo2Block* info) = 0;
};

namespace Vst
{
using String128 = char16_t[128];

struct ProgramListInfo
{
    int32_t id;
    String128 name;
    int32_t programCount;
};

/** The unit information interface up to the program names (the entries after them are not called). */
class IUnitInfo : public FUnknown
{
public:
    virtual int32_t getUnitCount() = 0;
    virtual int32_t getUnitInfo(int32_t unitIndex, void* info) = 0;
    virtual int32_t getProgramListCount() = 0;
    virtual int32_t getProgramListInfo(int32_t listIndex, ProgramListInfo* info) = 0;
    virtual int32_t getProgramName(int32_t listId, int32_t programIndex, char16_t* name) = 0;
};
} // namespace Vst
} // namespace Steinberg


// The interfaces a host uses to open a plug-in's editor, in their vtable order; entries a
// host here never calls are declared with their slots only.
namespace Steinberg
{
class IPluginBase : public FUnknown
{
public:
    virtual int32_t initialize(FUnknown* context) = 0;
    virtual int32_t terminate() = 0;
};

struct ViewRect
{
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class IPlugFrame;

class IPlugView : public FUnknown
{
public:
    virtual int32_t isPlatformTypeSupported(const char* type) = 0;
    virtual int32_t attached(void* parent, const char* type) = 0;
    virtual int32_t removed() = 0;
    virtual int32_t onWheel(float distance) = 0;
    virtual int32_t onKeyDown(char16_t key, int16_t keyCode, int16_t modifiers) = 0;
    virtual int32_t onKeyUp(char16_t key, int16_t keyCode, int16_t modifiers) = 0;
    virtual int32_t getSize(ViewRect* size) = 0;
    virtual int32_t onSize(ViewRect* newSize) = 0;
    virtual int32_t onFocus(uint8_t state) = 0;
    virtual int32_t setFrame(IPlugFrame* frame) = 0;
    virtual int32_t canResize() = 0;
    virtual int32_t checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugFrame : public FUnknown
{
public:
    virtual int32_t resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

class IPlugViewContentScaleSupport : public FUnknown
{
public:
    virtual int32_t setContentScaleFactor(float factor) = 0;
};

class IBStream : public FUnknown
{
public:
    virtual int32_t read(void* buffer, int32_t numBytes, int32_t* numBytesRead) = 0;
    virtual int32_t write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) = 0;
    virtual int32_t seek(int64_t pos, int32_t mode, int64_t* result) = 0;
    virtual int32_t tell(int64_t* pos) = 0;
};

namespace Linux
{
using FileDescriptor = int;
using TimerInterval = uint64_t;

class IEventHandler : public FUnknown
{
public:
    virtual void onFDIsSet(FileDescriptor fd) = 0;
};

class ITimerHandler : public FUnknown
{
public:
    virtual void onTimer() = 0;
};

class IRunLoop : public FUnknown
{
public:
    virtual int32_t registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
    virtual int32_t unregisterEventHandler(IEventHandler* handler) = 0;
    virtual int32_t registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
    virtual int32_t unregisterTimer(ITimerHandler* handler) = 0;
};
} // namespace Linux

namespace Vst
{
class IComponent : public IPluginBase
{
public:
    virtual int32_t getControllerClassId(uint8_t* classId) = 0;
    virtual int32_t setIoMode(int32_t mode) = 0;
    virtual int32_t getBusCount(int32_t type, int32_t dir) = 0;
    virtual int32_t getBusInfo(int32_t type, int32_t dir, int32_t index, void* bus) = 0;
    virtual int32_t getRoutingInfo(void* inInfo, void* outInfo) = 0;
    virtual int32_t activateBus(int32_t type, int32_t dir, int32_t index, uint8_t state) = 0;
    virtual int32_t setActive(uint8_t state) = 0;
    virtual int32_t setState(IBStream* state) = 0;
    virtual int32_t getState(IBStream* state) = 0;
};

class IConnectionPoint : public FUnknown
{
public:
    virtual int32_t connect(IConnectionPoint* other) = 0;
    virtual int32_t disconnect(IConnectionPoint* other) = 0;
    virtual int32_t notify(void* message) = 0;
};

/** The host's handler of a controller's edits and changes (implemented by the host). */
class IComponentHandler : public FUnknown
{
public:
    virtual int32_t beginEdit(uint32_t id) = 0;
    virtual int32_t performEdit(uint32_t id, double valueNormalized) = 0;
    virtual int32_t endEdit(uint32_t id) = 0;
    virtual int32_t restartComponent(int32_t flags) = 0;
};

class IComponentHandler2 : public FUnknown
{
public:
    virtual int32_t setDirty(uint8_t state) = 0;
    virtual int32_t requestOpenEditor(const char* name) = 0;
    virtual int32_t startGroupEdit() = 0;
    virtual int32_t finishGroupEdit() = 0;
};

struct ParameterInfo
{
    enum : int32_t
    {
        kIsBypass = 1 << 16,
    };
    uint32_t id = 0;
    String128 title {};
    String128 shortTitle {};
    String128 units {};
    int32_t stepCount = 0;
    double defaultNormalizedValue = 0.0;
    int32_t unitId = 0;
    int32_t flags = 0;
};

class IEditController : public IPluginBase
{
public:
    virtual int32_t setComponentState(void* state) = 0;
    virtual int32_t setState(void* state) = 0;
    virtual int32_t getState(void* state) = 0;
    virtual int32_t getParameterCount() = 0;
    virtual int32_t getParameterInfo(int32_t index, void* info) = 0;
    virtual int32_t getParamStringByValue(uint32_t id, double value, char16_t* text) = 0;
    virtual int32_t getParamValueByString(uint32_t id, char16_t* text, double& value) = 0;
    virtual double normalizedParamToPlain(uint32_t id, double value) = 0;
    virtual double plainParamToNormalized(uint32_t id, double value) = 0;
    virtual double getParamNormalized(uint32_t id) = 0;
    virtual int32_t setParamNormalized(uint32_t id, double value) = 0;
    virtual int32_t setComponentHandler(FUnknown* handler) = 0;
    virtual IPlugView* createView(const char* name) = 0;
};
} // namespace Vst
} // namespace Steinberg


// The interfaces a host processes audio through, in their vtable order, with the structures
// they take (the SDK's layout on this platform: natural alignment).
namespace Steinberg
{
namespace Vst
{
struct ProcessSetup
{
    int32_t processMode = 0;        // 0 real time, 1 prefetch, 2 offline
    int32_t symbolicSampleSize = 0; // 0: 32-bit float
    int32_t maxSamplesPerBlock = 0;
    double sampleRate = 0.0;
};

struct AudioBusBuffers
{
    int32_t numChannels = 0;
    uint64_t silenceFlags = 0;
    union
    {
        float** channelBuffers32 = nullptr;
        double** channelBuffers64;
    };
};

struct Chord
{
    uint8_t keyNote = 0;
    uint8_t rootNote = 0;
    int16_t chordMask = 0;
};

struct FrameRate
{
    uint32_t framesPerSecond = 0;
    uint32_t flags = 0;
};

struct ProcessContext
{
    enum : uint32_t
    {
        kPlaying = 1 << 1,
        kSystemTimeValid = 1 << 8,
        kProjectTimeMusicValid = 1 << 9,
        kTempoValid = 1 << 10,
        kBarPositionValid = 1 << 11,
        kTimeSigValid = 1 << 13,
        kContTimeValid = 1 << 17,
    };
    uint32_t state = 0;
    double sampleRate = 0.0;
    int64_t projectTimeSamples = 0;
    int64_t systemTime = 0;
    int64_t continousTimeSamples = 0;
    double projectTimeMusic = 0.0;
    double barPositionMusic = 0.0;
    double cycleStartMusic = 0.0;
    double cycleEndMusic = 0.0;
    double tempo = 0.0;
    int32_t timeSigNumerator = 0;
    int32_t timeSigDenominator = 0;
    Chord chord;
    int32_t smpteOffsetSubframes = 0;
    FrameRate frameRate;
    int32_t samplesToNextClock = 0;
};

class IParamValueQueue : public FUnknown
{
public:
    virtual uint32_t getParameterId() = 0;
    virtual int32_t getPointCount() = 0;
    virtual int32_t getPoint(int32_t index, int32_t& sampleOffset, double& value) = 0;
    virtual int32_t addPoint(int32_t sampleOffset, double value, int32_t& index) = 0;
};

class IParameterChanges : public FUnknown
{
public:
    virtual int32_t getParameterCount() = 0;
    virtual IParamValueQueue* getParameterData(int32_t index) = 0;
    virtual IParamValueQueue* addParameterData(const uint32_t& id, int32_t& index) = 0;
};

/** The host's event lists (none are passed here: only their slots). */
class IEventList : public FUnknown
{
public:
    virtual int32_t getEventCount() = 0;
    virtual int32_t getEvent(int32_t index, void* event) = 0;
    virtual int32_t addEvent(void* event) = 0;
};

struct ProcessData
{
    int32_t processMode = 0;
    int32_t symbolicSampleSize = 0;
    int32_t numSamples = 0;
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    AudioBusBuffers* inputs = nullptr;
    AudioBusBuffers* outputs = nullptr;
    IParameterChanges* inputParameterChanges = nullptr;
    IParameterChanges* outputParameterChanges = nullptr;
    IEventList* inputEvents = nullptr;
    IEventList* outputEvents = nullptr;
    ProcessContext* processContext = nullptr;
};

class IAudioProcessor : public FUnknown
{
public:
    virtual int32_t setBusArrangements(uint64_t* inputs, int32_t numIns, uint64_t* outputs, int32_t numOuts) = 0;
    virtual int32_t getBusArrangement(int32_t dir, int32_t index, uint64_t& arrangement) = 0;
    virtual int32_t canProcessSampleSize(int32_t symbolicSampleSize) = 0;
    virtual uint32_t getLatencySamples() = 0;
    virtual int32_t setupProcessing(ProcessSetup& setup) = 0;
    virtual int32_t setProcessing(uint8_t state) = 0;
    virtual int32_t process(ProcessData& data) = 0;
    virtual uint32_t getTailSamples() = 0;
};

class IProcessContextRequirements : public FUnknown
{
public:
    virtual uint32_t getProcessContextRequirements() = 0;
};
} // namespace Vst
} // namespace Steinberg
