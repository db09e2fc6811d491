#include "playback/PreviewTransport.h"

#include "playback/PrefetchCopy.h"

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
    if (attached)
        installConverter(next.sampleRate);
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
    // The converter works in chunks of its own size: no block size can make it allocate.
    hostRate = hostSampleRate;
    preparedHostRate.store(hostSampleRate);
    if (attached)
        installConverter(described.sampleRate);
}

void PreviewTransport::installConverter(double sourceRate)
{
    const double host = preparedHostRate.load();
    const std::lock_guard<std::mutex> guard(convertersLock);
    if (! converters.empty() && converters.back().second->inputRate() == sourceRate
        && converters.back().second->outputRate() == host)
        return; // the audio thread starts it again for a new source
    auto fresh = std::make_unique<RateConverter>();
    if (! fresh->prepare(2, sourceRate, host, TakeStream::inputFrames))
        fresh.reset();
    converter.store(fresh.get(), std::memory_order_seq_cst);
    const uint64_t stamp = audioEpoch.stamp();
    if (! converters.empty())
        converters.back().first = stamp;
    std::erase_if(converters, [this](const auto& entry) { return audioEpoch.hasMovedOn(entry.first); });
    if (fresh != nullptr)
        converters.emplace_back(0, std::move(fresh));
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

const PreviewTransport::Slot* PreviewTransport::slotFor(Cursor& cursor, int64_t frame)
{
    const Slot* slot = cursor.find(static_cast<double>(frame));
    if (slot != nullptr || ! blockDeadline.allowsWaiting() || sourceReplaced())
        return slot;
    // Offline: the read-ahead thread reads from this frame on, and the block is waited
    // for until the host block's deadline; one whose read failed is given up at once, as
    // real time plays it, and so is every block once the source was replaced.
    playFrame.store(static_cast<double>(frame), std::memory_order_release);
    return offlineWait.waitFor(
        frame, renderedGeneration, blockDeadline, [&cursor](int64_t f) { return cursor.find(static_cast<double>(f)); },
        [this] { notify(); }, [this] { return sourceReplaced(); });
}

bool PreviewTransport::sourceReplaced() const noexcept
{
    return publishedGeneration.load(std::memory_order_acquire) != renderedGeneration;
}

/** The source's frames for the stream, from the read-ahead slots. */
class PreviewTransport::SlotSource : public TakeStream::Source
{
public:
    SlotSource(PreviewTransport& t, Cursor& c, int64_t frames) : transport(t), cursor(c), length(frames) {}

    int read(int64_t from, int count, float* left, float* right) override
    {
        return copyPrefetched<blockFrames>([this](int64_t frame) { return transport.slotFor(cursor, frame); }, from, count,
                                           length, left, right);
    }

private:
    PreviewTransport& transport;
    Cursor& cursor;
    const int64_t length;
};

void PreviewTransport::render(juce::AudioBuffer<float>& buffer, int start, int frames, bool& ended)
{
    Description source;
    if (! readDescription(source) || source.generation == 0 || ! std::isfinite(source.sampleRate) || source.sampleRate <= 0.0)
        return;
    if (! std::isfinite(hostRate) || hostRate <= 0.0)
        return;
    const ThreadEpoch::Scope inUse(audioEpoch);
    RateConverter* conv = inUse.load(converter);
    if (conv == nullptr || conv->inputRate() != source.sampleRate || conv->outputRate() != hostRate)
        return;

    const double step = source.sampleRate / hostRate;
    const auto length = static_cast<double>(source.length);
    Cursor cursor(slots, source.generation);
    SlotSource reads(*this, cursor, source.length);

    // A new source starts at its first frame, a seek at its frame; both prime the
    // converter with the frames before. A converter made since (a new host rate) takes
    // over where the last one was.
    const int64_t seek = seekFrame.load(std::memory_order_acquire);
    if (source.generation != renderedGeneration || seek >= 0)
    {
        renderedGeneration = source.generation;
        stream.start(*conv, std::max<int64_t>(seek, 0), 0, reads);
    }
    else if (! stream.isRunningOn(conv))
        stream.start(*conv, static_cast<int64_t>(std::floor(playFrame.load(std::memory_order_acquire))), 0, reads);
    if (seek >= 0)
    {
        playFrame.store(static_cast<double>(seek), std::memory_order_release);
        auto expected = seek;
        seekFrame.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
    }

    const int channels = buffer.getNumChannels();
    for (int i = 0; i < frames; i += TakeStream::chunkFrames)
    {
        const double at = stream.position();
        if (! (at < length))
            break;
        const int n = std::min(TakeStream::chunkFrames, frames - i);
        stream.produce(n, output[0], output[1], reads);
        // Frames at and past the end of the take are silence.
        const double left = (length - at) / step;
        const int heard = left >= n ? n : static_cast<int>(std::ceil(left));
        for (int c = 0; c < channels; ++c)
            std::copy(output[std::min(c, 1)], output[std::min(c, 1)] + heard, buffer.getWritePointer(c, start + i));
    }
    const double p = stream.position();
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
    // From the frames the converter primes itself with, just before the position.
    const int64_t seek = seekFrame.load(std::memory_order_acquire);
    if (seek >= 0)
        return std::max<int64_t>(0, seek - RateConverter::halfLength);
    const double at = playFrame.load(std::memory_order_acquire);
    return std::isfinite(at) && at > RateConverter::halfLength ? static_cast<int64_t>(at) - RateConverter::halfLength : 0;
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
            if (! filled)
            {
                // The pass ends here: the blocks after this one wait for the next pass, and
                // an offline wait for this one (or the next) hears of the failure.
                offlineWait.blockFailed(start, readerGeneration);
                return read;
            }
            offlineWait.blockRead();
            read = true;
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
