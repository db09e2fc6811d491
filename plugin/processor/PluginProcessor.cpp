#include "processor/PluginProcessor.h"

#include "enginelink/EngineLifecycleManager.h"
#include "audio/FiniteSamples.h"
#include "takes/TakeAudioReader.h"
#include "LiveMicIPC.h"
#include "processor/HostPosition.h"
#include "processor/PluginView.h"

#include <algorithm>
#include <cmath>

namespace
{
/** On every return from the audio callback, once anything of the plug-in's own was mixed
    into the block (take sync, preview, monitor), makes every sample of it finite: a NaN or
    infinity that got past a source must never reach the host's buses. The input alone
    passes through untouched. */
class FiniteOutputGuard
{
public:
    explicit FiniteOutputGuard(juce::AudioBuffer<float>& output) noexcept : buffer(output) {}
    ~FiniteOutputGuard()
    {
        if (! mixed)
            return;
        const int n = buffer.getNumSamples();
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            FiniteSamples::zeroNonFinite(buffer.getWritePointer(c), n);
    }
    FiniteOutputGuard(const FiniteOutputGuard&) = delete;
    FiniteOutputGuard& operator=(const FiniteOutputGuard&) = delete;

    void markMixed() noexcept { mixed = true; }

private:
    juce::AudioBuffer<float>& buffer;
    bool mixed = false;
};

float restoredGainDb(double value)
{
    const float narrowed = static_cast<float>(value);
    if (! std::isfinite(narrowed))
        return -12.0f;
    return std::clamp(narrowed, -60.0f, 12.0f);
}
} // namespace

QuorvinPluginAudioProcessor::QuorvinPluginAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      liveMic(LiveMicIPC::file()),
      cueTap(LiveMicIPC::file().getParentDirectory())
{
    formatManager.registerBasicFormats();
    // The host may construct the processor on a thread other than the message thread; both
    // broadcasters take listeners on any thread, and the library's first scan is heard even
    // when it was delivered before this line.
    transport.addChangeListener(this);
    takeLibrary.addChangeListener(this);
    settingsChanges.add(this);
    savedState.settle(createStateXml());
}

QuorvinPluginAudioProcessor::~QuorvinPluginAudioProcessor()
{
    // Whatever thread destroys the processor: once these return, no change message is
    // being delivered to it nor will be, so nothing triggers the update cancelled next.
    transport.removeChangeListener(this);
    takeLibrary.removeChangeListener(this);
    settingsChanges.close();
    cancelPendingUpdate();
    if (engineLeaseHeld.exchange(false))
        EngineLifecycleManager::instance().removeClient();
    transport.setSource(nullptr);
    readerSource.reset();
    // The transport's read-ahead thread stops with the transport.
}

const juce::String QuorvinPluginAudioProcessor::getName() const
{
    return "Quorvin";
}

void QuorvinPluginAudioProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    bool expected = false;
    if (engineLeaseHeld.compare_exchange_strong(expected, true))
        EngineLifecycleManager::instance().addClient(1500);

    const juce::ScopedLock lock(stateLock);
    takeSync.prepare(sampleRate);
    transport.prepareToPlay(maximumExpectedSamplesPerBlock, sampleRate);
    liveMic.prepareToPlay(maximumExpectedSamplesPerBlock, sampleRate);
    const int channels = std::max({ 2, getTotalNumInputChannels(), getTotalNumOutputChannels() });
    const int samples = std::max(maximumExpectedSamplesPerBlock, minimumScratchSamples);
    previewBuffer.setSize(channels, samples, false, true, false);
    monitorBuffer.setSize(channels, samples, false, true, false);
    blockTooLarge.store(false, std::memory_order_release);
}

void QuorvinPluginAudioProcessor::releaseResources()
{
    const juce::ScopedLock lock(stateLock);
    transport.releaseResources();
    previewBuffer.setSize(0, 0);
    monitorBuffer.setSize(0, 0);
}

void QuorvinPluginAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    // The host's position for this block, when it reports one.
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (auto* head = getPlayHead())
        position = head->getPosition();

    // A block longer than the sources' buffers is rendered as consecutive pieces that fit
    // them, each at its own host position: what a host calling with those pieces would get.
    // (Its channels are the block's own, so a piece allocates nothing.)
    const int n = buffer.getNumSamples();
    const int limit = previewBuffer.getNumSamples();
    const int ch = buffer.getNumChannels();
    if (n <= limit || limit <= 0 || ch > previewBuffer.getNumChannels())
    {
        renderBlock(buffer, position);
        return;
    }
    const double sr = getSampleRate();
    for (int first = 0; first < n; first += limit)
    {
        juce::AudioBuffer<float> piece(buffer.getArrayOfWritePointers(), ch, first, std::min(limit, n - first));
        juce::Optional<juce::AudioPlayHead::PositionInfo> at;
        if (position.hasValue())
            at = HostPosition::movedOn(*position, first, sr);
        renderBlock(piece, at);
    }
}

void QuorvinPluginAudioProcessor::renderBlock(juce::AudioBuffer<float>& buffer,
                                              const juce::Optional<juce::AudioPlayHead::PositionInfo>& position)
{
    FiniteOutputGuard finiteOutput(buffer);

    const int n = buffer.getNumSamples();
    const int ch = buffer.getNumChannels();
    const int totalOut = getTotalNumOutputChannels();

    // Pass-through: input channels stay as they are; extra output channels start silent.
    for (int c = getTotalNumInputChannels(); c < std::min(totalOut, ch); ++c)
        buffer.clear(c, 0, n);

    const double sr = getSampleRate();

    // Cue feed: the input as it arrived, before anything is added to it.
    cueTap.feed(buffer, position, sr);

    if (position.hasValue() && sr > 0.0)
        if (const auto samples = position->getTimeInSamples())
            lastHostSeconds.store(static_cast<double>(*samples) / sr, std::memory_order_release);

    const bool previewActive = previewPlaying.load() && transport.isPlaying();
    // Rendering offline (a bounce): take sync and the preview wait for their reads, both
    // together until one deadline for the block, and the Live Mic monitor adds nothing.
    const bool offline = isNonRealtime();
    const auto deadline = OfflineDeadline::forBlock(offline, offlineBlockLimitMs.load(std::memory_order_relaxed));
    transport.setOfflineDeadline(deadline);

    // Take sync: the loaded take in time with the host's timeline, while the host plays
    // and no preview does.
    if (! previewActive && position.hasValue() && position->getIsPlaying() && takeSync.enabled.load())
        if (const auto samples = position->getTimeInSamples(); samples.hasValue() && *samples >= 0)
            if (takeSync.renderBlock(buffer, *samples, sr, deadline))
                finiteOutput.markMixed();

    const bool renderPreview = previewActive || previewWasRendered;
    // Live input is no part of an offline render: the monitor adds nothing to it and reads
    // nothing from the ring, and starts afresh once the host plays in real time again.
    if (offline)
        liveMic.holdForOfflineBlock();
    const bool monitorActive = ! offline && liveMic.isRingActive();
    const bool renderMonitor = monitorActive || (monitorWasRendered && ! offline);
    previewWasRendered = previewActive;
    monitorWasRendered = monitorActive;
    if (! renderPreview && ! renderMonitor)
        return;

    // Blocks with more channels than prepared: nothing is added (pass-through has already
    // happened). Longer ones come here in pieces that fit.
    if (ch > previewBuffer.getNumChannels() || n > previewBuffer.getNumSamples())
    {
        blockTooLarge.store(true, std::memory_order_release);
        return;
    }

    const int outCh = std::min(ch, totalOut);

    if (renderPreview)
    {
        previewBuffer.clear(0, n);
        transport.getNextAudioBlock(juce::AudioSourceChannelInfo(&previewBuffer, 0, n));
        if (! previewActive)
            previewBuffer.applyGainRamp(0, n, 1.0f, 0.0f);
        for (int c = 0; c < outCh; ++c)
            buffer.addFrom(c, 0, previewBuffer, c, 0, n);
        finiteOutput.markMixed();
    }

    if (renderMonitor)
    {
        monitorBuffer.clear(0, n);
        liveMic.getNextAudioBlock(juce::AudioSourceChannelInfo(&monitorBuffer, 0, n));
        if (! liveMic.renderedSilence())
        {
            for (int c = 0; c < outCh; ++c)
                buffer.addFrom(c, 0, monitorBuffer, c, 0, n);
            finiteOutput.markMixed();
        }
    }
}

double QuorvinPluginAudioProcessor::getTailLengthSeconds() const
{
    return 0.0;
}

bool QuorvinPluginAudioProcessor::acceptsMidi() const
{
    return false;
}

bool QuorvinPluginAudioProcessor::producesMidi() const
{
    return false;
}

bool QuorvinPluginAudioProcessor::isMidiEffect() const
{
    return false;
}

void QuorvinPluginAudioProcessor::wantEngineForEditor()
{
    auto& manager = EngineLifecycleManager::instance();
    bool expected = false;
    if (engineLeaseHeld.compare_exchange_strong(expected, true))
        manager.addClient(0);
    else
        manager.requestRetry();
}

bool QuorvinPluginAudioProcessor::hasEditor() const
{
    return true;
}

int QuorvinPluginAudioProcessor::getNumPrograms()
{
    return 1;
}

int QuorvinPluginAudioProcessor::getCurrentProgram()
{
    return 0;
}

void QuorvinPluginAudioProcessor::setCurrentProgram(int) {}

const juce::String QuorvinPluginAudioProcessor::getProgramName(int index)
{
    // Hosts list the one program by this name; nothing stored depends on it.
    return index == 0 ? juce::String("Default") : juce::String();
}

void QuorvinPluginAudioProcessor::changeProgramName(int, const juce::String&) {}

std::unique_ptr<juce::XmlElement> QuorvinPluginAudioProcessor::createStateXml()
{
    auto xml = std::make_unique<juce::XmlElement>(stateRootName);
    xml->setAttribute("autoLoad", autoLoad.load() ? 1 : 0);
    xml->setAttribute("takeSyncPlayback", takeSync.enabled.load() ? 1 : 0);
    xml->setAttribute("appearanceMode", appearanceText(appearanceMode.load()));
    {
        const juce::ScopedLock lock(stateLock);
        xml->setAttribute("lastTakeId", pendingTakeId.isNotEmpty() ? pendingTakeId : loadedTake.takeId);
    }
    xml->setAttribute("liveMicGainDb", static_cast<double>(liveMic.gainDb.load()));
    xml->setAttribute("liveMicMuted", liveMic.muted.load() ? 1 : 0);
    xml->setAttribute("liveMicMonitor", liveMic.monitor.load() ? 1 : 0);
    xml->setAttribute("liveMicSafe", liveMic.safe.load() ? 1 : 0);
    const int width = editorWidth.load();
    const int height = editorHeight.load();
    if (width >= 1 && height >= 1)
    {
        xml->setAttribute("editorWidth", width);
        xml->setAttribute("editorHeight", height);
    }
    return xml;
}

void QuorvinPluginAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    // What is saved here is not taken as what the host has: it may be an undo step or an
    // autosave, and a change not told yet must still mark the session modified.
    const auto xml = createStateXml();
    copyXmlToBinary(*xml, destData);
}

void QuorvinPluginAudioProcessor::settingChanged()
{
    settingsChanges.post();
}

void QuorvinPluginAudioProcessor::tellHostOfChangedState()
{
    // The framework's VST3 wrapper passes this to the host as IComponentHandler2::setDirty
    // on the message thread (plugin/vst3 makes it reach hosts without that interface too).
    if (savedState.changedFrom(createStateXml()))
        updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

void QuorvinPluginAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 9)
        return;
    const auto xml = getXmlFromBinary(data, sizeInBytes);
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase(stateRootName))
        return;

    autoLoad.store(xml->getBoolAttribute("autoLoad", true));
    takeSync.enabled.store(xml->getBoolAttribute("takeSyncPlayback", false));
    appearanceMode.store(appearanceFromText(xml->getStringAttribute("appearanceMode", "auto")));
    const auto lastTakeId = xml->getStringAttribute("lastTakeId");
    const float gainDb = restoredGainDb(xml->getDoubleAttribute("liveMicGainDb", -12.0));
    const bool muted = xml->getBoolAttribute("liveMicMuted", false);
    const bool monitor = xml->getBoolAttribute("liveMicMonitor", false);
    const bool safe = xml->getBoolAttribute("liveMicSafe", true);

    // One store: the audio thread derives the linear factor from the dB figure.
    liveMic.setGainDb(gainDb);
    liveMic.muted.store(muted);
    liveMic.monitor.store(monitor);
    liveMic.safe.store(safe);

    editorWidth.store(xml->getIntAttribute("editorWidth", 0));
    editorHeight.store(xml->getIntAttribute("editorHeight", 0));

    {
        const juce::ScopedLock lock(stateLock);
        pendingTakeId = lastTakeId;
    }
    // The host has this state: nothing of it is a change to tell.
    savedState.settle(createStateXml());
    takeLibrary.requestRescan();
    triggerAsyncUpdate();
}

bool QuorvinPluginAudioProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    const auto mainOut = layout.outputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.outputBuses.getReference(0);
    const auto mainIn = layout.inputBuses.isEmpty() ? juce::AudioChannelSet::disabled() : layout.inputBuses.getReference(0);
    if (mainOut != juce::AudioChannelSet::mono() && mainOut != juce::AudioChannelSet::stereo())
        return false;
    if (mainIn.isDisabled())
        return true;
    return mainIn == juce::AudioChannelSet::mono() || mainIn == juce::AudioChannelSet::stereo();
}

void QuorvinPluginAudioProcessor::changeListenerCallback(juce::ChangeBroadcaster* source)
{
    if (source == &transport)
    {
        if (! transport.isPlaying())
            previewPlaying.store(false);
        // The framework holds its active-editor lock only while it reads the pointer.
        if (auto* editor = getActiveEditor())
            editor->repaint();
    }
    else if (source == &takeLibrary)
    {
        triggerAsyncUpdate();
    }
    else if (source == &settingsSource)
    {
        tellHostOfChangedState();
    }
}

void QuorvinPluginAudioProcessor::loadTake(const Take& take)
{
    takeSync.setTake(take, lastHostSeconds.load());
    previewPlaying.store(false);
    previewRewindPending.store(true);

    transport.setSource(nullptr);
    readerSource.reset();

    Take copy = take;
    if (! take.audioMissing && take.audioFile != juce::File() && take.audioFile.existsAsFile())
    {
        // Only a regular WAV file whose metadata is within bounds and whose header describes
        // audio it can hold is opened; anything else is an unreadable take, refused before
        // the preview is given anything.
        if (auto reader = TakeAudioReader::open(take.audioFile))
        {
            readerSource = std::move(reader);
            transport.setSource(readerSource);
        }
        else
        {
            copy.loadFailed = true;
        }
    }

    {
        const juce::ScopedLock lock(stateLock);
        loadedTake = copy;
        pendingTakeId.clear();
    }

    settingChanged();
    if (auto* view = dynamic_cast<PluginView*>(getActiveEditor()))
        view->takesChanged();
}

void QuorvinPluginAudioProcessor::handleAsyncUpdate()
{
    const auto listed = takeLibrary.getTakes();
    juce::String pending;
    {
        const juce::ScopedLock lock(stateLock);
        pending = pendingTakeId;
    }

    if (pending.isEmpty())
    {
        if (! listed.empty() && listed.front().takeId != lastNewestTakeId && autoLoad.load())
        {
            juce::String loadedId;
            {
                const juce::ScopedLock lock(stateLock);
                loadedId = loadedTake.takeId;
            }
            if (listed.front().takeId != loadedId)
                loadTake(listed.front());
        }
    }
    else
    {
        const auto restored = std::find_if(listed.begin(), listed.end(), [&](const Take& t) { return t.takeId == pending; });
        if (restored != listed.end())
        {
            loadTake(*restored);
        }
        else if (takeLibrary.hasScannedOnce())
        {
            {
                const juce::ScopedLock lock(stateLock);
                pendingTakeId.clear();
            }
            settingChanged(); // the restored take is gone: the state names the loaded one
            if (autoLoad.load() && ! listed.empty())
                loadTake(listed.front());
        }
    }

    if (! listed.empty())
        lastNewestTakeId = listed.front().takeId;

    unloadVanishedTake();

    if (auto* view = dynamic_cast<PluginView*>(getActiveEditor()))
        view->settingsRestored();
}

void QuorvinPluginAudioProcessor::unloadVanishedTake()
{
    // An open reader would go on playing a deleted file's old contents; a take whose
    // WAV file is gone is shown as missing and plays nothing, in preview or take sync.
    Take loaded;
    {
        const juce::ScopedLock lock(stateLock);
        if (loadedTake.takeId.isEmpty() || loadedTake.audioMissing || loadedTake.audioFile == juce::File()
            || loadedTake.audioFile.existsAsFile())
            return;
        loadedTake.audioMissing = true;
        loaded = loadedTake;
    }
    previewPlaying.store(false);
    previewRewindPending.store(true);
    transport.setSource(nullptr);
    readerSource.reset();
    takeSync.setTake(loaded, lastHostSeconds.load());

    if (auto* view = dynamic_cast<PluginView*>(getActiveEditor()))
        view->takesChanged();
}
