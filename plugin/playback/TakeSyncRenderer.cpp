#include "playback/TakeSyncRenderer.h"

#include "audio/FiniteSamples.h"
#include "playback/PrefetchCopy.h"
#include "takes/TakeAudioReader.h"

#include <algorithm>
#include <cmath>
#include <limits>

TakeSyncRenderer::TakeSyncRenderer() : juce::Thread("QuorvinTakeSync")
{
    startThread();
}

TakeSyncRenderer::~TakeSyncRenderer()
{
    signalThreadShouldExit();
    notify();
    waitForThreadToExit(-1);
    current.store(nullptr, std::memory_order_release);
    infos.clear();
}

void TakeSyncRenderer::setTake(const Take& take, double anchorHostSeconds)
{
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        pendingTake = take;
        pendingAnchorHostSeconds = anchorHostSeconds;
        pendingLoad = true;
        // Counted under the lock, so that the opening that takes this take knows its number.
        pendingHandover = handovers.fetch_add(1, std::memory_order_acq_rel) + 1;
    }
    notify();
}

void TakeSyncRenderer::setReaderOpener(ReaderOpener opener)
{
    const std::lock_guard<std::recursive_mutex> guard(lock);
    openReader = std::move(opener);
}

void TakeSyncRenderer::prepare(double hostSampleRate)
{
    // The audio thread is not running: the current Info's converter is this thread's to
    // change, and the stream starts again at the next block. The lock keeps the prefetch
    // thread from publishing an Info meanwhile, and a later opening uses the new rate.
    const std::lock_guard<std::recursive_mutex> guard(lock);
    preparedHostRate.store(hostSampleRate);
    stream.stop();
    streamGeneration = 0;
    if (auto* info = current.load(std::memory_order_acquire))
        info->converter = makeConverter(info->sampleRate);
}

std::unique_ptr<RateConverter> TakeSyncRenderer::makeConverter(double takeRate) const
{
    const double hostRate = preparedHostRate.load();
    auto converter = std::make_unique<RateConverter>();
    if (! converter->prepare(2, takeRate, hostRate, TakeStream::inputFrames))
        return nullptr;
    return converter;
}

size_t TakeSyncRenderer::keptInfoCount()
{
    const std::lock_guard<std::mutex> guard(infosLock);
    return infos.size();
}

void TakeSyncRenderer::run()
{
    while (! threadShouldExit())
    {
        {
            const std::lock_guard<std::recursive_mutex> guard(lock);
            if (pendingLoad)
                openPendingTake();
        }
        prefetch();
        const bool active = enabled.load() && current.load(std::memory_order_acquire) != nullptr;
        wait(active ? 2 : 200);
    }
    reader.reset();
}

void TakeSyncRenderer::openPendingTake()
{
    current.store(nullptr, std::memory_order_seq_cst);

    // The Info current until now is replaced at this stamp; every replaced Info whose
    // stamp the audio thread has moved past is no longer in use and goes.
    const uint64_t stamp = audioEpoch.stamp();
    {
        const std::lock_guard<std::mutex> guard(infosLock);
        if (! infos.empty())
            infos.back().first = stamp;
        std::erase_if(infos, [this](const auto& entry) { return audioEpoch.hasMovedOn(entry.first); });
    }

    std::unique_ptr<juce::AudioFormatReader> opened;
    const auto& file = pendingTake.audioFile;
    if (openReader)
        opened = openReader(pendingTake);
    else if (file != juce::File() && file.existsAsFile())
        opened = TakeAudioReader::open(file);
    reader = std::move(opened);

    pendingLoad = false;
    position.store(-1, std::memory_order_release);
    // An offline block waiting for this opening hears of it once the take is published (or
    // once it is known that none is).
    struct Opened
    {
        TakeSyncRenderer& renderer;
        ~Opened()
        {
            renderer.openedHandover.store(renderer.pendingHandover, std::memory_order_release);
            renderer.offlineWait.takeOpened();
        }
    } opening { *this };
    if (reader == nullptr)
        return;

    auto info = std::make_unique<Info>();
    info->sampleRate = reader->sampleRate;
    info->lengthInSamples = reader->lengthInSamples;
    info->generation = ++generationCounter;
    info->anchors = pendingTake.anchors;
    if (info->anchors.empty())
        info->anchors.push_back({ 0, pendingAnchorHostSeconds, reader->sampleRate, 0, true });
    info->converter = makeConverter(info->sampleRate);
    // The take's first blocks are read now, before the host reaches them: where the take
    // plays at the host time of the loading, else where it starts next.
    position.store(prefetchHint(*info, pendingAnchorHostSeconds, preparedHostRate.load()), std::memory_order_release);
    Info* published = info.get();
    {
        const std::lock_guard<std::mutex> guard(infosLock);
        infos.emplace_back(0, std::move(info));
    }
    current.store(published, std::memory_order_release);
}

int64_t TakeSyncRenderer::prefetchHint(const Info& info, double hostSeconds, double hostSampleRate)
{
    if (! std::isfinite(hostSampleRate) || hostSampleRate < 8000.0 || hostSampleRate > 192000.0)
        hostSampleRate = info.sampleRate > 0.0 ? info.sampleRate : 48000.0;
    const double at = std::isfinite(hostSeconds) ? hostSeconds * hostSampleRate : 0.0;
    const auto hostFrame = static_cast<int64_t>(std::clamp(at, 0.0, 9.0e15));
    const auto g = governingAt(info, hostFrame, hostSampleRate);
    if (g.anchor != Governing::none)
        return std::max<int64_t>(0, static_cast<int64_t>(g.takePosition) - RateConverter::halfLength);
    // Nothing plays there: the anchor that starts next, or, when none does, the first one.
    int64_t nextTake = -1, nextHost = INT64_MAX, firstTake = -1, firstHost = INT64_MAX;
    for (const auto& anchor : info.anchors)
    {
        const double h = anchor.hostSeconds * hostSampleRate;
        if (! anchor.usable || ! std::isfinite(h) || std::abs(h) > 9.0e15 || anchor.takeFrame < 0
            || anchor.takeFrame >= info.lengthInSamples)
            continue;
        const auto frame = std::llround(h);
        if (frame >= hostFrame && frame < nextHost)
        {
            nextTake = anchor.takeFrame;
            nextHost = frame;
        }
        if (frame < firstHost)
        {
            firstTake = anchor.takeFrame;
            firstHost = frame;
        }
    }
    const int64_t best = nextTake >= 0 ? nextTake : firstTake;
    return best < 0 ? -1 : std::max<int64_t>(0, best - RateConverter::halfLength);
}

void TakeSyncRenderer::prefetch()
{
    const Info* info = current.load(std::memory_order_acquire);
    const int64_t at = position.load(std::memory_order_acquire);
    if (reader == nullptr || info == nullptr || at < 0 || at >= info->lengthInSamples)
        return;

    const int64_t base = at - at % blockFrames;
    for (auto& slot : slots)
    {
        auto expected = SlotState::Ready;
        if (slot.state.load(std::memory_order_acquire) != SlotState::Ready)
            continue;
        const bool stale = slot.generation != info->generation || slot.startFrame < base - blockFrames
                           || slot.startFrame > base + static_cast<int64_t>(windowBlocks) * blockFrames;
        if (stale)
            slot.state.compare_exchange_strong(expected, SlotState::Free, std::memory_order_acq_rel);
    }

    for (int b = 0; b < windowBlocks; ++b)
    {
        const int64_t start = base + static_cast<int64_t>(b) * blockFrames;
        if (start >= info->lengthInSamples || threadShouldExit())
            break;
        bool present = false;
        for (auto& slot : slots)
            if (slot.state.load(std::memory_order_acquire) == SlotState::Ready && slot.generation == info->generation
                && slot.startFrame == start)
                present = true;
        if (present)
            continue;
        for (auto& slot : slots)
        {
            auto expected = SlotState::Free;
            if (! slot.state.compare_exchange_strong(expected, SlotState::Filling, std::memory_order_acq_rel))
                continue;
            if (fill(slot, start, *info))
            {
                slot.state.store(SlotState::Ready, std::memory_order_release);
                offlineWait.blockRead();
                break;
            }
            // A read that failed ends the pass: the blocks after it wait for the next one,
            // and an offline wait for this block (or the next) hears of the failure.
            slot.state.store(SlotState::Free, std::memory_order_release);
            offlineWait.blockFailed(start, info->generation);
            return;
        }
    }
}

bool TakeSyncRenderer::fill(Slot& slot, int64_t start, const Info& info)
{
    slot.startFrame = start;
    slot.generation = info.generation;
    const int channels = juce::jmin(2, static_cast<int>(reader->numChannels));
    float* destinations[2] = { slot.samples[0], slot.samples[1] };
    // Frames past the end of the file read as silence.
    if (! reader->read(destinations, channels, start, slotFrames))
        return false;
    // A 32-bit float file may hold NaN, infinity or absurd values: they become silence, or
    // are held, here on the prefetch thread, so the audio thread mixes only finite samples.
    for (int c = 0; c < channels; ++c)
        for (float& sample : slot.samples[c])
            sample = FiniteSamples::clampTo(sample, sampleLimit);
    if (channels == 1)
        std::copy(slot.samples[0], slot.samples[0] + slotFrames, slot.samples[1]);
    return true;
}

TakeSyncRenderer::Governing TakeSyncRenderer::governingAt(const Info& info, int64_t hostFrame, double hostSampleRate)
{
    Governing g;
    if (! std::isfinite(hostSampleRate) || hostSampleRate < 8000.0 || hostSampleRate > 192000.0 || info.anchors.empty()
        || ! (info.sampleRate > 0.0))
        return g;
    const double step = info.sampleRate / hostSampleRate; // take frames per host frame
    const size_t n = info.anchors.size();
    for (size_t i = 0; i < n; ++i)
    {
        const auto& anchor = info.anchors[i];
        const double exact = anchor.hostSeconds * hostSampleRate;
        if (! anchor.usable || ! std::isfinite(exact) || std::abs(exact) > 9.0e15)
            continue;
        // Take frame F sounds at the host frame nearest its host time.
        const int64_t start = std::llround(exact);
        const int64_t limit = std::min<int64_t>(i + 1 < n ? info.anchors[i + 1].takeFrame : info.lengthInSamples,
                                                info.lengthInSamples);
        // The first host frame whose take position reaches the limit.
        const double span = static_cast<double>(limit - anchor.takeFrame) / step;
        const int64_t end = span > 0.0 ? start + static_cast<int64_t>(std::min(std::ceil(span - 1.0e-9), 9.0e15)) : start;
        if (start > hostFrame)
            g.nextChange = std::min(g.nextChange, start);
        else if (hostFrame < end)
        {
            g.anchor = i;
            g.anchorHostFrame = start;
            g.takePosition = static_cast<double>(anchor.takeFrame) + static_cast<double>(hostFrame - start) * step;
        }
        if (end > hostFrame)
            g.nextChange = std::min(g.nextChange, end);
    }
    if (g.anchor != Governing::none && ! (g.takePosition >= 0.0 && g.takePosition < static_cast<double>(info.lengthInSamples)))
        g.anchor = Governing::none;
    return g;
}

double TakeSyncRenderer::positionFor(const Info& info, int64_t hostSamples, double hostSampleRate)
{
    const auto g = governingAt(info, hostSamples, hostSampleRate);
    return g.anchor == Governing::none ? std::numeric_limits<double>::quiet_NaN() : g.takePosition;
}

const TakeSyncRenderer::Slot* TakeSyncRenderer::Cursor::find(double q)
{
    if (held != nullptr && static_cast<double>(held->startFrame) <= q
        && q < static_cast<double>(held->startFrame + blockFrames))
        return held;
    release();
    for (auto& slot : renderer.slots)
    {
        auto expected = SlotState::Ready;
        if (! slot.state.compare_exchange_strong(expected, SlotState::Reading, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
            continue;
        if (slot.generation == current.generation && static_cast<double>(slot.startFrame) <= q
            && q < static_cast<double>(slot.startFrame + blockFrames))
        {
            held = &slot;
            return held;
        }
        slot.state.store(SlotState::Ready, std::memory_order_release);
    }
    return nullptr;
}

void TakeSyncRenderer::Cursor::release()
{
    if (held != nullptr)
        held->state.store(SlotState::Ready, std::memory_order_release);
    held = nullptr;
}

bool TakeSyncRenderer::handedOverSince(uint64_t handedOver) const noexcept
{
    return handovers.load(std::memory_order_acquire) != handedOver;
}

const TakeSyncRenderer::Slot* TakeSyncRenderer::slotFor(Cursor& cursor, const Info& info, int64_t frame,
                                                        const OfflineDeadline& deadline, uint64_t handedOver)
{
    const Slot* slot = cursor.find(static_cast<double>(frame));
    if (slot != nullptr || ! deadline.allowsWaiting() || handedOverSince(handedOver))
        return slot;
    // Offline: have the prefetch thread read this block now and wait for it, until the
    // host block's deadline; a block whose read failed is given up at once, as real time
    // would play it, and so is every block once another take was handed over.
    position.store(frame, std::memory_order_release);
    return offlineWait.waitFor(
        frame, info.generation, deadline, [&cursor](int64_t f) { return cursor.find(static_cast<double>(f)); },
        [this] { notify(); }, [this, handedOver] { return handedOverSince(handedOver); });
}

/** The take's frames for the stream, from the prefetched slots. */
class TakeSyncRenderer::SlotSource : public TakeStream::Source
{
public:
    SlotSource(TakeSyncRenderer& r, Cursor& c, const Info& i, const OfflineDeadline& d, uint64_t h)
        : renderer(r), cursor(c), info(i), deadline(d), handedOver(h)
    {
    }

    int read(int64_t from, int count, float* left, float* right) override
    {
        return copyPrefetched<blockFrames>(
            [this](int64_t frame) { return renderer.slotFor(cursor, info, frame, deadline, handedOver); }, from, count,
            info.lengthInSamples, left, right);
    }

private:
    TakeSyncRenderer& renderer;
    Cursor& cursor;
    const Info& info;
    const OfflineDeadline& deadline;
    const uint64_t handedOver;
};

bool TakeSyncRenderer::renderBlock(juce::AudioBuffer<float>& buffer, int64_t hostSamples, double hostSampleRate, bool offline)
{
    return renderBlock(buffer, hostSamples, hostSampleRate, OfflineDeadline::forBlock(offline));
}

bool TakeSyncRenderer::renderBlock(juce::AudioBuffer<float>& buffer, int64_t hostSamples, double hostSampleRate,
                                   const OfflineDeadline& deadline)
{
    // The takes handed over so far: one handed over while this block renders ends its
    // waits, and the next block plays it.
    const uint64_t handedOver = handovers.load(std::memory_order_acquire);
    // Offline, a take handed over before this block is opened before it plays.
    if (deadline.allowsWaiting() && openedHandover.load(std::memory_order_acquire) != handedOver)
        offlineWait.waitUntil(
            deadline,
            [this, handedOver] {
                return openedHandover.load(std::memory_order_acquire) == handedOver || handedOverSince(handedOver);
            },
            [this] { notify(); });

    const ThreadEpoch::Scope inUse(audioEpoch);
    const Info* info = inUse.load(current);
    if (info == nullptr || info->converter == nullptr || ! std::isfinite(hostSampleRate) || hostSampleRate < 8000.0
        || hostSampleRate > 192000.0 || info->converter->outputRate() != hostSampleRate)
    {
        streamGeneration = 0;
        return false;
    }

    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    bool added = false;
    Cursor cursor(*this, *info);
    SlotSource source(*this, cursor, *info, deadline, handedOver);
    int i = 0;
    while (i < frames)
    {
        // The position rule, frame by frame: an anchor whose frame falls inside the block
        // starts there; the answer holds up to the next frame where it may change.
        const int64_t hostFrame = hostSamples + i;
        const auto g = governingAt(*info, hostFrame, hostSampleRate);
        const int until = static_cast<int>(std::clamp<int64_t>(g.nextChange - hostSamples, i + 1, frames));
        if (g.anchor == Governing::none)
        {
            i = until;
            continue;
        }
        if (streamGeneration != info->generation || ! stream.isRunningOn(info->converter.get())
            || streamAnchor != g.anchor || streamNextHostFrame != hostFrame)
        {
            streamGeneration = info->generation;
            streamAnchor = g.anchor;
            // The position first, so that an offline wait in the priming reads from there.
            position.store(std::max<int64_t>(0, static_cast<int64_t>(g.takePosition) - RateConverter::halfLength),
                           std::memory_order_release);
            stream.start(*info->converter, info->anchors[g.anchor].takeFrame, hostFrame - g.anchorHostFrame, source);
        }
        for (int at = i; at < until; at += TakeStream::chunkFrames)
        {
            const int n = std::min(TakeStream::chunkFrames, until - at);
            stream.produce(n, output[0], output[1], source);
            for (int c = 0; c < channels; ++c)
                juce::FloatVectorOperations::add(buffer.getWritePointer(c, at), output[std::min(c, 1)], n);
        }
        streamNextHostFrame = hostSamples + until;
        added = true;
        i = until;
    }
    if (added)
    {
        // The prefetch window starts where the next block reads: a long block leaves the
        // whole window for the block after it.
        position.store(std::max<int64_t>(0, stream.nextInputFrame() - RateConverter::halfLength), std::memory_order_release);
    }
    else
    {
        // Nothing of the take here: have the prefetch thread hold where it starts next.
        streamGeneration = 0;
        const int64_t hint = prefetchHint(*info, static_cast<double>(hostSamples) / hostSampleRate, hostSampleRate);
        if (hint >= 0)
            position.store(hint, std::memory_order_release);
    }
    return added;
}
