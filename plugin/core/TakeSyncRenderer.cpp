/*
 * Mixes a take into the host's audio at the place its anchors give for the current host time,
 * while a background thread does the file reading. setTake() leaves a request under a lock; the
 * thread opens the file, publishes a new Info and then fills slots around `position`, which
 * renderBlock() writes. The first block after a load therefore finds no slot: it only reports
 * where it is, and sound follows once the thread has read there. A slot changes hands through its
 * atomic state, Free to Filling to Ready on the thread, Ready to Reading and back on the audio
 * side.
 */
#include "core/TakeSyncRenderer.h"

#include "core/FiniteSamples.h"
#include "core/TakeAudioReader.h"

#include <cmath>
#include <limits>

TakeSyncRenderer::TakeSyncRenderer() : juce::Thread("QuorvinTakeSync")
{
    // The base class is built before the members, so the thread starts in the body, when all that
    // run() touches exists.
    startThread();
}

TakeSyncRenderer::~TakeSyncRenderer()
{
    signalThreadShouldExit();
    notify();
    // -1 waits without a time limit: run() may be in the middle of a file read, and the members it
    // uses must outlive it. Nothing here waits for the audio thread, so renderBlock() must no
    // longer be called by now.
    waitForThreadToExit(-1);
    current.store(nullptr, std::memory_order_release);
    infos.clear();
}

void TakeSyncRenderer::setTake(const Take& take, double anchorHostSeconds)
{
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        // A second call before the thread wakes replaces the first, so only the latest take is
        // opened. The thread holds the same lock while it opens a take, so this call can wait for
        // that.
        pendingTake = take;
        pendingAnchorHostSeconds = anchorHostSeconds;
        pendingLoad = true;
    }
    notify();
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
        // While playing, the window of 8 blocks is topped up every 2 ms; it holds 32768 frames,
        // about 680 ms at 48 kHz. Otherwise the thread sleeps up to 200 ms, unless notify() wakes
        // it earlier.
        wait(active ? 2 : 200);
    }
    reader.reset();
}

void TakeSyncRenderer::openPendingTake()
{
    // The pointer is cleared before the stamp is taken, so that only blocks begun before the stamp
    // can still hold the old Info.
    current.store(nullptr, std::memory_order_seq_cst);

    // The Info current until now is replaced at this stamp; every replaced Info whose
    // stamp the audio thread has moved past is no longer in use and goes.
    const uint64_t stamp = audioEpoch.stamp();
    {
        const std::lock_guard<std::mutex> guard(infosLock);
        // A new entry carries 0 as a placeholder. The last entry is stamped before the erase
        // below, so no placeholder is ever tested there.
        if (! infos.empty())
            infos.back().first = stamp;
        std::erase_if(infos, [this](const auto& entry) { return audioEpoch.hasMovedOn(entry.first); });
    }

    std::unique_ptr<juce::AudioFormatReader> opened;
    const auto& file = pendingTake.audioFile;
    if (file != juce::File() && file.existsAsFile())
        opened = TakeAudioReader::open(file);
    reader = std::move(opened);

    pendingLoad = false;
    position.store(-1, std::memory_order_release);
    if (reader == nullptr)
        return;

    auto info = std::make_unique<Info>();
    info->sampleRate = reader->sampleRate;
    info->lengthInSamples = reader->lengthInSamples;
    // Each load gets its own number, so slots filled from an earlier take no longer match, even
    // where their startFrame is the same.
    info->generation = ++generationCounter;
    info->anchors = pendingTake.anchors;
    // A take without anchors starts at the host time given to setTake(): handed over at second 10,
    // a 48 kHz take is at frame 96000 when the host reaches second 12.
    if (info->anchors.empty())
        info->anchors.push_back({ 0, pendingAnchorHostSeconds, reader->sampleRate, 0, true });
    Info* published = info.get();
    {
        const std::lock_guard<std::mutex> guard(infosLock);
        infos.emplace_back(0, std::move(info));
    }
    // Published last, when the Info is complete and owned by `infos`; the release store makes its
    // fields visible to whoever loads the pointer with acquire.
    current.store(published, std::memory_order_release);
}

void TakeSyncRenderer::prefetch()
{
    const Info* info = current.load(std::memory_order_acquire);
    const int64_t at = position.load(std::memory_order_acquire);
    if (reader == nullptr || info == nullptr || at < 0 || at >= info->lengthInSamples)
        return;

    // Rounds down to a block start: position 10000 gives base 8192, and the window then covers the
    // starts 8192 to 36864.
    const int64_t base = at - at % blockFrames;
    for (auto& slot : slots)
    {
        auto expected = SlotState::Ready;
        if (slot.state.load(std::memory_order_acquire) != SlotState::Ready)
            continue;
        const bool stale = slot.generation != info->generation || slot.startFrame < base - blockFrames
                           || slot.startFrame > base + static_cast<int64_t>(windowBlocks) * blockFrames;
        // The audio thread may have claimed the slot since the check above. The exchange then
        // fails and the slot stays as it is until a later pass.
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
                break;
            }
            slot.state.store(SlotState::Free, std::memory_order_release);
        }
    }
}

// Reads one frame more than a block holds. That frame is the first of the next block, so
// interpolating after the last frame needs no second slot.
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
    // renderBlock() reads both channels of a slot, so a mono take fills the second one too.
    if (channels == 1)
        std::copy(slot.samples[0], slot.samples[0] + slotFrames, slot.samples[1]);
    return true;
}

// Each anchor covers the take from its own frame up to the next anchor's, and the last match wins.
// With anchors at frame 0 for second 10 and frame 96000 for second 20, at 48 kHz, second 11 gives
// frame 48000. Second 13 would give 144000, past the first anchor's limit, so the result is NaN
// until second 20.
double TakeSyncRenderer::positionFor(const Info& info, int64_t hostSamples, double hostSampleRate)
{
    const double nothing = std::numeric_limits<double>::quiet_NaN();
    if (! std::isfinite(hostSampleRate) || hostSampleRate < 8000.0 || hostSampleRate > 192000.0 || info.anchors.empty())
        return nothing;
    const double t = static_cast<double>(hostSamples) / hostSampleRate;
    double p = -1.0;
    const size_t n = info.anchors.size();
    for (size_t i = 0; i < n; ++i)
    {
        const auto& anchor = info.anchors[i];
        // Written as a negated comparison so that an anchor with a NaN time is skipped as well.
        if (! anchor.usable || ! (anchor.hostSeconds <= t))
            continue;
        const double c = static_cast<double>(anchor.takeFrame) + info.sampleRate * (t - anchor.hostSeconds);
        const double limit = i + 1 < n ? static_cast<double>(info.anchors[i + 1].takeFrame)
                                       : static_cast<double>(info.lengthInSamples);
        if (c >= static_cast<double>(anchor.takeFrame) && c < limit)
            p = c;
    }
    if (! std::isfinite(p) || p < 0.0 || p >= static_cast<double>(info.lengthInSamples))
        return nothing;
    return p;
}

// Keeps the held slot while q stays inside it, so the slots are searched only when a block is
// crossed or nothing was found. A slot is claimed before its fields are read, because the thread
// may refill one that is merely Ready.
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

bool TakeSyncRenderer::renderBlock(juce::AudioBuffer<float>& buffer, int64_t hostSamples, double hostSampleRate)
{
    const ThreadEpoch::Scope inUse(audioEpoch);
    const Info* info = inUse.load(current);
    if (info == nullptr)
        return false;
    double p = positionFor(*info, hostSamples, hostSampleRate);
    if (std::isnan(p))
        return false;
    position.store(static_cast<int64_t>(p), std::memory_order_release);

    const int frames = buffer.getNumSamples();
    const int channels = buffer.getNumChannels();
    // A 44.1 kHz take in a 48 kHz host advances 0.91875 frames per output frame. Anchors are
    // consulted once per block, so a new one takes effect with the next block.
    const double step = info->sampleRate / hostSampleRate;
    const double length = static_cast<double>(info->lengthInSamples);
    bool added = false;
    // Declared after inUse and so destroyed before it: the slot goes back while the Info is still
    // protected.
    Cursor cursor(*this, *info);
    for (int i = 0; i < frames; ++i, p += step)
    {
        if (! (p < length))
            continue;
        const Slot* slot = cursor.find(p);
        if (slot == nullptr)
            continue;
        // find() keeps p below startFrame + 4096, so k is at most 4095 and s[k + 1] at most the
        // extra frame at index 4096.
        const auto k = static_cast<int>(p - static_cast<double>(slot->startFrame));
        const auto frac = static_cast<float>(p - std::floor(p));
        for (int c = 0; c < channels; ++c)
        {
            const float* s = slot->samples[juce::jmin(c, 1)];
            buffer.getWritePointer(c)[i] += s[k] + (s[k + 1] - s[k]) * frac;
        }
        added = true;
    }
    return added;
}
