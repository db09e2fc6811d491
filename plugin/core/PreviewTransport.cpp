#include "core/PreviewTransport.h"

#include <algorithm>
#include <cmath>

namespace
{
/** Silence for a sample that is not finite; a finite one bounded so that interpolating
    between two samples stays finite. */
float sanitised(float value) noexcept
{
    if (! std::isfinite(value))
        return 0.0f;
    return std::clamp(value, -PreviewTransport::sampleLimit, PreviewTransport::sampleLimit);
}
} // namespace

/** The audio thread's hold on at most one Ready slot across the frames of a block. */
class PreviewTransport::Cursor
{
public:
    Cursor(std::array<Slot, numSlots>& all, uint64_t wanted) : slots(all), generation(wanted) {}
    ~Cursor() { release(); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    /** The slot holding source frame q, or null when none is ready. */
    const Slot* find(double q)
    {
        if (held != nullptr && holds(*held, q))
            return held;
        release();
        for (auto& slot : slots)
        {
            auto expected = SlotState::Ready;
            if (! slot.state.compare_exchange_strong(expected, SlotState::Reading, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
                continue;
            if (slot.generation == generation && holds(slot, q))
            {
                held = &slot;
                return held;
            }
            slot.state.store(SlotState::Ready, std::memory_order_release);
        }
        return nullptr;
    }

    void release()
    {
        if (held != nullptr)
            held->state.store(SlotState::Ready, std::memory_order_release);
        held = nullptr;
    }

private:
    static bool holds(const Slot& slot, double q)
    {
        return static_cast<double>(slot.startFrame) <= q && q < static_cast<double>(slot.startFrame + blockFrames);
    }

    std::array<Slot, numSlots>& slots;
    const uint64_t generation;
    Slot* held = nullptr;
};

PreviewTransport::PreviewTransport() : juce::Thread("QuorvinPreviewReader")
{
    startThread();
}

PreviewTransport::~PreviewTransport()
{
    changes.close();
    // The read-ahead thread is always waited for: a read in progress returns on its own
    // (only regular files are ever opened), and killing the thread could leave the reader
    // half-destroyed.
    signalThreadShouldExit();
    notify();
    waitForThreadToExit(-1);
}

//==============================================================================
// Message thread.

void PreviewTransport::setSource(Reader newReader)
{
    playing.store(false, std::memory_order_release);
    stopped.store(true, std::memory_order_release);

    Description next;
    if (newReader != nullptr)
    {
        next.generation = ++generationCounter;
        next.length = std::max<int64_t>(0, newReader->lengthInSamples);
        next.sampleRate = newReader->sampleRate;
    }
    attached = newReader != nullptr;
    described = next;
    publishDescription(next);
    seekFrame.store(0, std::memory_order_release);
    playFrame.store(0.0, std::memory_order_release);

    Reader replaced;
    {
        const std::lock_guard<std::mutex> guard(handoverLock);
        replaced = std::move(pendingReader);
        pendingReader = std::move(newReader);
        pendingGeneration = next.generation;
        handoverPending.store(true, std::memory_order_release);
    }
    replaced.reset(); // a reader never adopted; outside the lock
    notify();
}

void PreviewTransport::start()
{
    if (playing.load(std::memory_order_acquire) || ! attached)
        return;
    stopped.store(false, std::memory_order_release);
    playing.store(true, std::memory_order_release);
    notify();
    changes.post();
}

void PreviewTransport::stop()
{
    if (! playing.exchange(false, std::memory_order_acq_rel))
        return;
    changes.post();
}

void PreviewTransport::setPosition(double seconds)
{
    if (! attached || ! std::isfinite(seconds))
        return;
    const double frame = std::clamp(seconds * described.sampleRate, 0.0, static_cast<double>(described.length) + 1.0);
    seekFrame.store(static_cast<int64_t>(frame), std::memory_order_release);
    notify();
}

double PreviewTransport::getCurrentPosition() const
{
    if (! attached || described.sampleRate <= 0.0)
        return 0.0;
    const int64_t seek = seekFrame.load(std::memory_order_acquire);
    const double frame = seek >= 0 ? static_cast<double>(seek) : playFrame.load(std::memory_order_acquire);
    return frame / described.sampleRate;
}

double PreviewTransport::getLengthInSeconds() const
{
    if (! attached || described.sampleRate <= 0.0)
        return 0.0;
    return static_cast<double>(described.length) / described.sampleRate;
}

void PreviewTransport::publishDescription(const Description& description)
{
    descriptionSequence.fetch_add(1, std::memory_order_acq_rel);
    publishedGeneration.store(description.generation, std::memory_order_relaxed);
    publishedLength.store(description.length, std::memory_order_relaxed);
    publishedRate.store(description.sampleRate, std::memory_order_relaxed);
    descriptionSequence.fetch_add(1, std::memory_order_release);
}

bool PreviewTransport::readDescription(Description& out) const
{
    // A few tries at most: the writer holds the odd count only for three stores.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        const uint32_t before = descriptionSequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        out.generation = publishedGeneration.load(std::memory_order_relaxed);
        out.length = publishedLength.load(std::memory_order_relaxed);
        out.sampleRate = publishedRate.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (descriptionSequence.load(std::memory_order_relaxed) == before)
            return true;
    }
    return false;
}

//==============================================================================
// Host preparation (never beside the audio callback).

void PreviewTransport::prepareToPlay(int, double hostSampleRate)
{
    // Reading straight from the slots, the conversion to the host's rate keeps no
    // buffer of its own: no block size can make it allocate.
    hostRate = hostSampleRate;
}

void PreviewTransport::releaseResources() {}

//==============================================================================
// Audio thread.

void PreviewTransport::getNextAudioBlock(const juce::AudioSourceChannelInfo& info)
{
    info.clearActiveBufferRegion();
    if (info.buffer == nullptr || info.numSamples <= 0)
        return;

    if (! playing.load(std::memory_order_acquire))
    {
        // The block after a stop fades out over its first frames; then nothing plays.
        if (stopped.load(std::memory_order_acquire))
            return;
        bool ended = false;
        render(*info.buffer, info.startSample, info.numSamples, ended);
        const int ramp = std::min(stopRampFrames, info.numSamples);
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            info.buffer->applyGainRamp(c, info.startSample, ramp, 1.0f, 0.0f);
        if (info.numSamples > ramp)
            info.buffer->clear(info.startSample + ramp, info.numSamples - ramp);
        stopped.store(true, std::memory_order_release);
        return;
    }

    bool ended = false;
    render(*info.buffer, info.startSample, info.numSamples, ended);
    if (ended)
    {
        playing.store(false, std::memory_order_release);
        stopped.store(true, std::memory_order_release);
        endReached.store(true, std::memory_order_release);
    }
}

void PreviewTransport::render(juce::AudioBuffer<float>& buffer, int start, int frames, bool& ended)
{
    Description source;
    if (! readDescription(source) || source.generation == 0 || ! std::isfinite(source.sampleRate) || source.sampleRate <= 0.0)
        return;
    if (! std::isfinite(hostRate) || hostRate <= 0.0)
        return;

    if (source.generation != renderedGeneration)
    {
        renderedGeneration = source.generation;
        renderedFrame = 0.0;
    }
    const int64_t seek = seekFrame.load(std::memory_order_acquire);
    if (seek >= 0)
    {
        renderedFrame = static_cast<double>(seek);
        playFrame.store(renderedFrame, std::memory_order_release);
        auto expected = seek;
        seekFrame.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
    }

    const double step = source.sampleRate / hostRate;
    const double length = static_cast<double>(source.length);
    const int channels = buffer.getNumChannels();
    double p = renderedFrame;
    {
        Cursor cursor(slots, source.generation);
        double missedUntil = -1.0; // frames before this are in a block found missing
        for (int i = 0; i < frames; ++i, p += step)
        {
            if (! (p < length) || p < missedUntil)
                continue;
            const Slot* slot = cursor.find(p);
            if (slot == nullptr)
            {
                // Not read yet: the rest of its block is silence in this call too, without a search per frame.
                missedUntil = std::floor(p / blockFrames + 1.0) * blockFrames;
                continue;
            }
            const auto k = static_cast<int>(p - static_cast<double>(slot->startFrame));
            const auto frac = static_cast<float>(p - std::floor(p));
            for (int c = 0; c < channels; ++c)
            {
                const float* s = slot->samples[std::min(c, 1)];
                buffer.getWritePointer(c)[start + i] = s[k] + (s[k + 1] - s[k]) * frac;
            }
        }
    }
    renderedFrame = p;
    playFrame.store(p, std::memory_order_release);
    ended = ! (p < length);
}

//==============================================================================
// Read-ahead thread.

void PreviewTransport::run()
{
    while (! threadShouldExit())
    {
        adoptPendingSource();
        if (endReached.exchange(false, std::memory_order_acq_rel))
            changes.post();
        // Reads on while blocks are missing; otherwise polled while playing, for the
        // end-of-take flag and the moving position.
        if (prefetch())
            continue;
        wait(playing.load(std::memory_order_acquire) ? 2 : (reader != nullptr ? 100 : -1));
    }
    reader.reset();
}

void PreviewTransport::adoptPendingSource()
{
    if (! handoverPending.load(std::memory_order_acquire))
        return;
    Reader adopted;
    uint64_t generation = 0;
    {
        const std::lock_guard<std::mutex> guard(handoverLock);
        adopted = std::move(pendingReader);
        generation = pendingGeneration;
        handoverPending.store(false, std::memory_order_release);
    }
    reader = std::move(adopted); // the old reader goes here, on this thread
    readerGeneration = generation;
    readerLength = reader != nullptr ? std::max<int64_t>(0, reader->lengthInSamples) : 0;
}

int64_t PreviewTransport::requestedFrame() const
{
    const int64_t seek = seekFrame.load(std::memory_order_acquire);
    if (seek >= 0)
        return seek;
    const double at = playFrame.load(std::memory_order_acquire);
    return std::isfinite(at) && at > 0.0 ? static_cast<int64_t>(at) : 0;
}

bool PreviewTransport::prefetch()
{
    if (reader == nullptr)
        return false;
    int64_t at = requestedFrame();
    if (at >= readerLength)
        return false;
    const int64_t base = at - at % blockFrames;
    bool read = false;

    for (auto& slot : slots)
    {
        auto expected = SlotState::Ready;
        if (slot.state.load(std::memory_order_acquire) != SlotState::Ready)
            continue;
        const bool stale = slot.generation != readerGeneration || slot.startFrame < base - blockFrames
                           || slot.startFrame > base + static_cast<int64_t>(windowBlocks) * blockFrames;
        if (stale)
            slot.state.compare_exchange_strong(expected, SlotState::Free, std::memory_order_acq_rel);
    }

    for (int b = 0; b < windowBlocks; ++b)
    {
        // A new source, a seek out of the window or the end of the thread ends this pass
        // early, so that a slow read delays the next request by one read at most.
        if (threadShouldExit() || handoverPending.load(std::memory_order_acquire))
            return read;
        at = requestedFrame();
        if (at - at % blockFrames != base)
            return read;
        const int64_t start = base + static_cast<int64_t>(b) * blockFrames;
        if (start >= readerLength)
            return read;
        bool present = false;
        for (auto& slot : slots)
            if (slot.state.load(std::memory_order_acquire) != SlotState::Free && slot.generation == readerGeneration
                && slot.startFrame == start)
                present = true;
        if (present)
            continue;
        for (auto& slot : slots)
        {
            auto expected = SlotState::Free;
            if (! slot.state.compare_exchange_strong(expected, SlotState::Filling, std::memory_order_acq_rel))
                continue;
            const bool filled = fill(slot, start);
            slot.state.store(filled ? SlotState::Ready : SlotState::Free, std::memory_order_release);
            read = read || filled;
            break;
        }
    }
    return read;
}

bool PreviewTransport::fill(Slot& slot, int64_t start)
{
    slot.startFrame = start;
    slot.generation = readerGeneration;
    const int channels = std::min(2, static_cast<int>(reader->numChannels));
    float* destinations[2] = { slot.samples[0], slot.samples[1] };
    // Frames past the end of the file read as silence.
    if (! reader->read(destinations, channels, start, slotFrames))
        return false;
    if (channels == 1)
        std::copy(slot.samples[0], slot.samples[0] + slotFrames, slot.samples[1]);
    for (auto* channel : destinations)
        for (int i = 0; i < slotFrames; ++i)
            channel[i] = sanitised(channel[i]);
    return true;
}
