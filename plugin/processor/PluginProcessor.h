#pragma once

#include "processor/PluginSettings.h"
#include "livemic/LiveMicMonitorSource.h"
#include "remote/MusicCueTap.h"
#include "support/MessageThreadChanges.h"
#include "playback/PreviewTransport.h"
#include "processor/SavedStateWatch.h"
#include "takes/TakeLibrary.h"
#include "playback/TakeSyncRenderer.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <atomic>

/** The plug-in's audio processor: an effect that passes its input through and adds the
    loaded take, its preview and the Live Mic monitor; keeps the user's settings in the
    host's state and counts as one client of the process-wide engine manager. */
class QuorvinPluginAudioProcessor : public juce::AudioProcessor, public juce::ChangeListener, private juce::AsyncUpdater
{
public:
    QuorvinPluginAudioProcessor();
    ~QuorvinPluginAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int) override;
    const juce::String getProgramName(int) override;
    void changeProgramName(int, const juce::String&) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;

    /** Loads a take for preview and take sync (message thread). */
    void loadTake(const Take& take);

    /** The settings element the host state carries (exposed for tests). */
    std::unique_ptr<juce::XmlElement> createStateXml();

    /** A setting the saved state holds may have changed; any thread but the audio thread.
        On the message thread, once for the changes that came together, the host is told
        when the state differs from what it has (AudioProcessor::updateHostDisplay with a
        change of the non-parameter state), so that its next save stores it. */
    void settingChanged();

    static constexpr const char* stateRootName = "QUORVIN_SETTINGS";
    static constexpr int minimumScratchSamples = 32768;

    LiveMicMonitorSource liveMic;
    MusicCueTap cueTap;
    TakeSyncRenderer takeSync;
    std::atomic<double> lastHostSeconds { 0.0 };
    std::atomic<int32_t> editorWidth { 0 };
    std::atomic<int32_t> editorHeight { 0 };
    TakeLibrary takeLibrary;
    Take loadedTake;           // guarded by stateLock
    juce::String pendingTakeId; // guarded by stateLock
    juce::String lastNewestTakeId;
    juce::AudioFormatManager formatManager;
    // The loaded take's reader, read by the preview transport's read-ahead thread; the
    // message thread keeps it only to know that a playable take is loaded.
    std::shared_ptr<juce::AudioFormatReader> readerSource;
    // The editor's name for the same source: null while no playable take is loaded.
    const std::shared_ptr<juce::AudioFormatReader>& previewReaderSource { readerSource };
    PreviewTransport transport; // its read-ahead thread is "QuorvinPreviewReader"
    // The longest an offline block waits for take sync's and the preview's reads, in all
    // (OfflineDeadline::blockLimitMs; tests shorten it).
    std::atomic<int> offlineBlockLimitMs { OfflineDeadline::blockLimitMs };
    std::atomic<bool> autoLoad { true };
    std::atomic<AppearanceMode> appearanceMode { AppearanceMode::Auto };
    std::atomic<bool> previewPlaying { false };
    std::atomic<bool> previewRewindPending { false };
    bool previewWasRendered = false;
    bool monitorWasRendered = false;
    juce::AudioBuffer<float> previewBuffer;
    juce::AudioBuffer<float> monitorBuffer;
    std::atomic<bool> blockTooLarge { false };
    juce::CriticalSection stateLock;
    std::atomic<bool> engineLeaseHeld { false };

private:
    /** One block the sources' buffers hold, at the host's position for its first frame. */
    void renderBlock(juce::AudioBuffer<float>& buffer, const juce::Optional<juce::AudioPlayHead::PositionInfo>& position);
    void handleAsyncUpdate() override;
    void unloadVanishedTake();
    // Takes the editor's lease on the engine, or asks the engine to be tried again when it is
    // held already (message thread; the editor is made in PluginEntry.cpp).
    void wantEngineForEditor();
    void tellHostOfChangedState();

    SavedStateWatch savedState;
    juce::ChangeBroadcaster settingsSource; // names the settings' changes to the processor
    MessageThreadChanges settingsChanges { settingsSource };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QuorvinPluginAudioProcessor)
};
