#pragma once

#include "support/ThreadEpoch.h"
#include "playback/PrefetchSlot.h"
#include "playback/PrefetchWait.h"
#include "audio/RateConverter.h"
#include "playback/TakeStream.h"
#include "takes/TakeRecord.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

/** Plays the loaded take in time with the host's timeline from prefetched blocks.

    The prefetch thread "QuorvinTakeSync" opens each handed-over take, publishes its
    description (Info) through an atomic pointer and reads 4096-frame blocks ahead of
    the frame the next host block starts at into 20 slots (16 blocks ahead, one behind,
    the rest for the slots being read and filled); the audio thread claims Ready slots
    and, in real time, never waits: a host block longer than the window plays silence
    past it. Rendering offline (a bounce), it waits for the take being opened
    and for the blocks it needs, so that every frame a real-time run plays is there, until
    the host block's deadline (OfflineDeadline: 10 s for the whole block); a block whose
    take is handed over while it renders plays what it has without waiting any more, and
    the next block starts on the new take. A replaced Info is
    deleted only once the audio thread has left the block in which it may still have been
    using it (the renderer's audio-thread epoch).

    The take sounds from the host frame its anchor names: take frame F of an anchor at host
    time T plays at host frame round(T x host rate), also in the middle of a block, and the
    frames before it get nothing. Between rates the take goes through a band-limited
    converter (RateConverter) whose delay is compensated; on every start or jump it is
    primed with the take's own frames before the position. */
class TakeSyncRenderer : private juce::Thread
{
public:
    static constexpr int numSlots = 20;
    static constexpr int blockFrames = 4096;
    static constexpr int slotFrames = blockFrames + 1;
    /** Blocks read ahead of where the next host block starts reading: 65536 frames, which
        hold a call of 65536 host frames at any host rate above 1.07 times the take's, or
        one of 32768 up to 1.8 times below it. */
    static constexpr int windowBlocks = 16;
    /** Samples of a take are held to this magnitude when read: interpolating between two
        such values, and adding them up, stays finite. */
    static constexpr float sampleLimit = 1.0e18f;

    using SlotState = PrefetchSlotState;
    using Slot = PrefetchSlot<slotFrames>;

    /** The loaded take as the audio thread sees it; its fields never change once
        published. Its converter, from the take's rate to the host's, is the audio thread's
        alone (and prepare()'s, which never runs beside it). */
    struct Info
    {
        double sampleRate = 0.0;
        int64_t lengthInSamples = 0;
        uint64_t generation = 0;
        std::vector<TakeSyncAnchor> anchors;
        std::unique_ptr<RateConverter> converter;
    };

    /** Which anchor plays at a host frame, by the position rule applied to that frame. */
    struct Governing
    {
        static constexpr size_t none = static_cast<size_t>(-1);
        size_t anchor = none;
        int64_t anchorHostFrame = 0; // the host frame of the anchor's take frame
        double takePosition = 0.0;   // the take position at the frame asked about
        int64_t nextChange = INT64_MAX; // the first later host frame where the answer may differ
    };

    /** The audio thread's hold on at most one slot across the frames of a block. */
    class Cursor
    {
    public:
        Cursor(TakeSyncRenderer& owner, const Info& info) : renderer(owner), current(info) {}
        ~Cursor() { release(); }
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;

        /** The slot holding take position q, or null when none is ready. */
        const Slot* find(double q);

        /** Gives back the slot still held. */
        void release();

    private:
        TakeSyncRenderer& renderer;
        const Info& current;
        Slot* held = nullptr;
    };

    TakeSyncRenderer();
    ~TakeSyncRenderer() override;

    TakeSyncRenderer(const TakeSyncRenderer&) = delete;
    TakeSyncRenderer& operator=(const TakeSyncRenderer&) = delete;

    /** Hands over the take to play and the host time at which it was loaded (message thread). */
    void setTake(const Take& take, double anchorHostSeconds);

    /** Opens a take's audio for the prefetch thread; null when it cannot be read. */
    using ReaderOpener = std::function<std::unique_ptr<juce::AudioFormatReader>(const Take&)>;

    /** Replaces how takes are opened (TakeAudioReader on the take's file by default): tests
        stand in readers of their own. Before the first setTake. */
    void setReaderOpener(ReaderOpener opener);

    /** The rates the renderer plays at from now on (the host's, before its first block at
        that rate; never beside renderBlock). */
    void prepare(double hostSampleRate);

    /** The position rule at one host frame: the last usable anchor, in list order, whose
        host frame is at or before it and whose span (up to the next anchor's take frame,
        or the end of the take) holds the take position there. */
    static Governing governingAt(const Info& info, int64_t hostFrame, double hostSampleRate);

    /** The take position of a host frame by the take's anchors; NaN when the take does not play there. */
    static double positionFor(const Info& info, int64_t hostSamples, double hostSampleRate);

    /** Adds the take, aligned to the host timeline, to a block whose first frame is at
        hostSamples (audio thread; no lock, no allocation, no file access). Plays nothing
        without a published take, outside its anchors or at a rate outside 8 .. 192 kHz.
        With a deadline that allows waiting (the host renders faster than real time) it
        waits for a take being opened and for blocks not read yet, until that deadline,
        never for a block whose read failed and not at all once another take was handed
        over during the block. Returns whether any frame was added. */
    bool renderBlock(juce::AudioBuffer<float>& buffer, int64_t hostSamples, double hostSampleRate,
                     const OfflineDeadline& deadline);

    /** As above, with the deadline of a host block (OfflineDeadline::blockLimitMs) when offline. */
    bool renderBlock(juce::AudioBuffer<float>& buffer, int64_t hostSamples, double hostSampleRate, bool offline = false);

    /** How many Infos are kept (current and replaced ones not yet released); for tests. */
    size_t keptInfoCount();

    std::atomic<bool> enabled { false };
    std::array<Slot, numSlots> slots;
    std::atomic<Info*> current { nullptr };
    std::atomic<int64_t> position { -1 };

    /** Advanced by the audio thread around each block's use of `current`. */
    ThreadEpoch audioEpoch;

private:
    class SlotSource;

    void run() override;
    void openPendingTake();
    void prefetch();
    bool fill(Slot& slot, int64_t start, const Info& info);
    std::unique_ptr<RateConverter> makeConverter(double takeRate) const;
    static int64_t prefetchHint(const Info& info, double hostSeconds, double hostSampleRate);

    // Audio thread.
    const Slot* slotFor(Cursor& cursor, const Info& info, int64_t frame, const OfflineDeadline& deadline,
                        uint64_t handedOver);
    bool handedOverSince(uint64_t handedOver) const noexcept;

    std::recursive_mutex lock;
    Take pendingTake;
    bool pendingLoad = false;
    double pendingAnchorHostSeconds = 0.0;
    ReaderOpener openReader;
    // Takes handed over by setTake, and the last of them the prefetch thread has opened.
    std::atomic<uint64_t> handovers { 0 };
    std::atomic<uint64_t> openedHandover { 0 };
    uint64_t pendingHandover = 0;

    std::mutex infosLock; // only between the prefetch thread and keptInfoCount()
    // Every Info made and not yet deleted, oldest first, with the audio thread's epoch
    // stamp taken when it was replaced (the last entry's is set when it is replaced).
    std::vector<std::pair<uint64_t, std::unique_ptr<Info>>> infos;

    std::atomic<double> preparedHostRate { 0.0 };
    // Offline waits: told of each take opened, each block read and the last one whose read failed.
    PrefetchWait<blockFrames> offlineWait;

    // The audio thread's own: the anchor span it converts, and where it left off.
    TakeStream stream;
    uint64_t streamGeneration = 0; // of the Info streamed; 0 = none
    size_t streamAnchor = Governing::none;
    int64_t streamNextHostFrame = 0; // the host frame the next output frame is for
    float output[2][TakeStream::chunkFrames];

    // The prefetch thread's own.
    std::unique_ptr<juce::AudioFormatReader> reader;
    uint64_t generationCounter = 0;
};
