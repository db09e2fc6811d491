#pragma once

// Fills the place of a lost Live Mic packet with audio that continues the signal, so that a
// loss never leaves a hole of hard silence with a click at each edge.
//
// The last pitch period of what was released before the loss is repeated (found by the
// normalised correlation of the newest samples with those one candidate period earlier),
// starting in phase with the signal and joined to its last sample without a step. The first
// 20 ms of a loss play at full level; from there the repetition fades out and is silent
// after 60 ms, so a long run of losses does not drone. When real audio comes back, the
// continuation is cross-faded into it over 4 ms (raised cosine), whatever level it had
// reached.
//
// Finding the period is the costly part (about 0.4 ms); it is done at most once per 20 ms of
// audio through the concealer and once per 20 ms of time, so that no sender, however many
// losses its packets make, can buy more of it than that: a loss sooner after the last search
// repeats the period that search found, taken afresh from the newest audio.
//
// 48 kHz mono floats. Not thread safe; the receiver calls it with its mutex held.

#include <cstddef>
#include <cstdint>
#include <vector>

class LiveMicConcealer
{
public:
    static constexpr size_t kMinPeriod = 96;    // 500 Hz: shorter periods repeat twice or more
    static constexpr size_t kMaxPeriod = 960;   // 50 Hz
    static constexpr size_t kWindow = 384;      // 8 ms compared at each candidate period
    static constexpr size_t kHistory = kMaxPeriod + kWindow;
    static constexpr size_t kFullLevelFrames = 960;  // 20 ms at full level
    static constexpr size_t kFadeFrames = 1920;      // then 40 ms of fade out
    static constexpr size_t kJoinFrames = 120;       // 2.5 ms to remove the step at the start
    static constexpr size_t kCrossFadeFrames = 192;  // 4 ms from the continuation into real audio
    static constexpr size_t kSearchEveryFrames = 960; // 20 ms of audio between two period searches
    static constexpr uint64_t kSearchEveryNs = 20'000'000; // and 20 ms of time

    LiveMicConcealer();

    /** Forgets the signal (a new session). */
    void reset();

    /** Real audio about to be written: cross-fades the continuation into its start when the
        frames before it were concealed, then remembers it (as it remembers what it conceals:
        a later loss continues what was played). */
    void released(std::vector<float>& samples);

    /** Appends n frames of concealment to out, at steady-clock time nowNs. */
    void conceal(size_t n, std::vector<float>& out, uint64_t nowNs);

    /** Frames concealed since the last real audio. */
    size_t concealedFrames() const { return position; }
    /** The concealment has faded to silence (further frames are zero). */
    bool fadedOut() const { return concealing && position >= kFullLevelFrames + kFadeFrames; }
    /** The period the current (or last) concealment repeats, in frames; 0 before any. */
    size_t period() const { return repeatPeriod; }
    /** Period searches made since construction or reset. */
    uint64_t searches() const { return searchCount; }

    /** The best repeating period of the newest samples of history (kHistory samples long). */
    static size_t findPeriod(const float* history);

private:
    float continuation(size_t k) const; // concealment frame k of the current loss, before gain
    float gainAt(size_t k) const;
    void remember(const float* samples, size_t n);
    /** The newest kHistory frames played (real or concealed), oldest first. */
    const float* recent() const { return history.data() + historyStart; }

    // A ring kept twice over, so that the newest kHistory frames always lie side by side
    // from historyStart: remembering n frames costs n, not kHistory.
    std::vector<float> history;
    size_t historyStart = 0;
    std::vector<float> cycle;   // the period the current loss repeats
    bool concealing = false;
    size_t position = 0;        // frames concealed in the current loss
    size_t repeatPeriod = 0;
    bool searched = false;           // a period was found since the last reset
    size_t framesSinceSearch = 0;    // audio through the concealer since that search
    uint64_t lastSearchNs = 0;
    uint64_t searchCount = 0;
    float joinStep = 0.0f;      // the step between the last real frame and the repetition
};
