#pragma once

#include "audio/RateConverter.h"

#include <cstdint>

/** The audio thread's conversion of a take, read from wherever its frames are kept, to
    the host's rate at an exact phase: output frame k after the origin sounds at take
    position origin + k x takeRate / hostRate.

    At the take's own rate the frames are copied, bit for bit. Otherwise a RateConverter
    runs; it starts on an output frame whose phase is known (the origin, or a whole
    number of the converter's phase cycles after it), primed with the take's own frames
    before that frame, and drops the outputs up to the one asked for. When frames it needs
    are not there (a block not read yet), the output is silence and the conversion starts
    again, primed afresh, once they are: a gap never leaves silence inside the filter's
    history where the take has frames.

    No lock, no allocation: the source reads into the stream's own buffers. */
class TakeStream
{
public:
    /** Where the take's frames come from (the prefetched blocks). */
    class Source
    {
    public:
        virtual ~Source() = default;
        /** Copies take frames [from, from + count) of channels 0 and 1; frames outside the
            take are silence. Returns how many frames within the take were not there. */
        virtual int read(int64_t from, int count, float* left, float* right) = 0;
    };

    static constexpr int chunkFrames = 256;  // output frames made per step
    static constexpr int inputFrames = 8192; // room for a chunk's input at ratios down to 1/16 and up to 16

    /** Starts converting with `converter` so that the next output frame is `outputs`
        frames after the one at take frame `origin`. */
    void start(RateConverter& converter, int64_t origin, int64_t outputs, Source& source) noexcept;

    /** Makes `frames` output frames of channels 0 and 1 into left and right. */
    void produce(int frames, float* left, float* right, Source& source) noexcept;

    /** Forgets the conversion: the next use must start() again. */
    void stop() noexcept { converter = nullptr; }

    bool isRunningOn(const RateConverter* c) const noexcept { return converter != nullptr && converter == c; }
    int64_t origin() const noexcept { return originFrame; }
    int64_t outputs() const noexcept { return made; }
    /** The take position of the next output frame. */
    double position() const noexcept;
    /** The first take frame the stream still reads. */
    int64_t nextInputFrame() const noexcept { return nextInput; }

private:
    void restart(Source& source) noexcept;
    int convert(int frames, float* left, float* right, Source& source) noexcept; // frames missing

    RateConverter* converter = nullptr;
    int64_t originFrame = 0;
    int64_t made = 0;      // output frames since the origin
    int64_t nextInput = 0; // the take frame fed next
    bool broken = false;   // frames were missing: start again before the next output
    float input[2][inputFrames];
    float scratch[2][chunkFrames];
};
