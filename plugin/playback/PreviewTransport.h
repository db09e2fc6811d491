#pragma once

#include "support/MessageThreadChanges.h"
#include "playback/PrefetchSlot.h"
#include "playback/PrefetchWait.h"
#include "audio/RateConverter.h"
#include "playback/TakeStream.h"
#include "support/ThreadEpoch.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

/** The preview transport: plays the loaded take from its beginning or from any position,
    converted to the host's rate, for the Takes page's Play and Stop.

    The read-ahead thread "QuorvinPreviewReader" owns the take's reader and reads
    4096-frame blocks ahead of the play position into 32 slots, turning samples that are
    not finite into silence. The audio thread claims Ready slots by compare-and-swap and,
    in real time, never waits: a block that is not read yet plays as silence. Rendering
    offline (setOfflineDeadline), it waits for the block until the host block's deadline
    (10 s for the whole block), so a bounce holds every frame; a block whose source is
    replaced or removed while it renders plays what it has without waiting any more.
    The take reaches the host's rate through a band-limited converter (RateConverter),
    primed with the take's own frames before the position at every start and seek; at
    the take's own rate its frames are copied as they are. The message thread never
    waits for a read either: a new source is handed over, and the read-ahead thread lets
    the old reader go once its read in progress returns.

    Start, stop, position and length are read and set without a lock. The broadcaster
    announces a start and a stop from the message thread, and the end of the take from the
    read-ahead thread (the audio thread only raises a flag); its listeners hear them on the
    message thread and may be added and removed on any thread (MessageThreadChanges). */
class PreviewTransport : public juce::ChangeBroadcaster, private juce::Thread
{
public:
    static constexpr int numSlots = 32;
    static constexpr int blockFrames = 4096;
    static constexpr int slotFrames = blockFrames + 1; // one more frame for interpolation
    static constexpr int windowBlocks = 16;            // 65536 frames read ahead
    static constexpr int stopRampFrames = 256;
    static constexpr float sampleLimit = 1.0e30f; // keeps the conversion itself finite

    using Reader = std::shared_ptr<juce::AudioFormatReader>;

    PreviewTransport();
    ~PreviewTransport() override;

    PreviewTransport(const PreviewTransport&) = delete;
    PreviewTransport& operator=(const PreviewTransport&) = delete;

    // Stand in for the framework broadcaster's own, which only the message thread may touch.
    void addChangeListener(juce::ChangeListener* listener) { changes.add(listener); }
    void removeChangeListener(juce::ChangeListener* listener) { changes.remove(listener); }

    /** Makes reader the source, stopped at its first frame; null leaves no source. The
        reader must describe playable audio (TakeAudioReader). Message thread. */
    void setSource(Reader reader);

    bool hasSource() const noexcept { return attached; }

    void start();
    void stop();
    bool isPlaying() const noexcept { return playing.load(std::memory_order_acquire); }

    /** Moves the play position to seconds into the take. */
    void setPosition(double seconds);
    double getCurrentPosition() const;
    double getLengthInSeconds() const;

    void prepareToPlay(int maximumExpectedSamplesPerBlock, double hostSampleRate);
    void releaseResources();

    /** Renders info.numSamples frames into info (audio thread: no lock, no allocation,
        no file access). */
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info);

    /** How long the next block may wait for reads in all: set by the audio thread before
        each block (one that allows no waiting, the default, for real time). */
    void setOfflineDeadline(const OfflineDeadline& deadline) noexcept { blockDeadline = deadline; }

private:
    using SlotState = PrefetchSlotState;
    using Slot = PrefetchSlot<slotFrames>;

    /** The source as the audio and read-ahead threads see it, published by the message thread. */
    struct Description
    {
        uint64_t generation = 0;
        int64_t length = 0;
        double sampleRate = 0.0;
    };

    class Cursor;

    class SlotSource;

    void installConverter(double sourceRate);
    const Slot* slotFor(Cursor& cursor, int64_t frame);
    bool sourceReplaced() const noexcept; // since the audio thread's block began

    void run() override;
    void adoptPendingSource();
    bool prefetch(); // whether a block was read
    bool fill(Slot& slot, int64_t start);
    int64_t requestedFrame() const;
    bool readDescription(Description& out) const;
    void publishDescription(const Description& description);
    void render(juce::AudioBuffer<float>& buffer, int start, int frames, bool& ended);

    std::array<Slot, numSlots> slots;

    // Published by the message thread (sequence-counted so a reader sees one whole description).
    std::atomic<uint32_t> descriptionSequence { 0 };
    std::atomic<uint64_t> publishedGeneration { 0 };
    std::atomic<int64_t> publishedLength { 0 };
    std::atomic<double> publishedRate { 0.0 };

    std::atomic<bool> playing { false };
    std::atomic<bool> stopped { true };
    std::atomic<bool> endReached { false };
    std::atomic<int64_t> seekFrame { -1 };    // a position set by the message thread, until the audio thread takes it
    std::atomic<double> playFrame { 0.0 };    // the audio thread's play position in source frames

    // The message thread's own.
    bool attached = false;
    Description described;
    uint64_t generationCounter = 0;

    // The audio thread's own (and prepareToPlay's, which never runs beside it).
    double hostRate = 0.0;
    uint64_t renderedGeneration = 0;
    TakeStream stream; // from the last start or seek on
    float output[2][TakeStream::chunkFrames];

    // The converter from the source's rate to the host's, published to the audio thread;
    // a replaced one goes once the audio thread has left every block that may use it.
    std::atomic<RateConverter*> converter { nullptr };
    ThreadEpoch audioEpoch;
    std::mutex convertersLock;
    std::vector<std::pair<uint64_t, std::unique_ptr<RateConverter>>> converters; // the last is current
    std::atomic<double> preparedHostRate { 0.0 };

    // Offline waits: the read-ahead thread signals each block read, and names a failed one;
    // the deadline is the audio thread's own.
    OfflineDeadline blockDeadline;
    PrefetchWait<blockFrames> offlineWait;

    // The hand-over of a reader; held only to move a pointer in or out, never during a read.
    std::mutex handoverLock;
    Reader pendingReader;
    uint64_t pendingGeneration = 0;
    std::atomic<bool> handoverPending { false };

    // The read-ahead thread's own.
    Reader reader;
    uint64_t readerGeneration = 0;
    int64_t readerLength = 0;

    MessageThreadChanges changes { *this };
};
