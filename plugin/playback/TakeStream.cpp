/*
 * Turns a count of output frames into take audio, keeping that count as the only clock. Starting
 * or restarting derives the read position from the origin and the count, primes the converter and
 * discards outputs until the phase matches. Producing then pulls input through the converter chunk
 * by chunk, and a chunk with missing input becomes silence and marks the stream for a restart. A
 * start must come before a restart, which uses the stored converter without checking it.
 */
#include "playback/TakeStream.h"

#include <algorithm>
#include <cmath>

void TakeStream::start(RateConverter& c, int64_t origin, int64_t outputs, Source& source) noexcept
{
    converter = &c;
    originFrame = origin;
    made = outputs;
    restart(source);
}

double TakeStream::position() const noexcept
{
    if (converter == nullptr || converter->isIdentity())
        return static_cast<double>(originFrame + made);
    // Computed afresh from the whole count, so no rounding error builds up from block to block.
    return static_cast<double>(originFrame)
           + static_cast<double>(made) * converter->inputRate() / converter->outputRate();
}

void TakeStream::restart(Source& source) noexcept
{
    broken = false;
    auto& c = *converter;
    if (c.isIdentity())
    {
        nextInput = originFrame + made;
        return;
    }
    int64_t start = 0, drop = 0;
    if (c.outputCycle() > 0)
    {
        // With cycles of 147 take frames to 160 outputs and 1000 made, 6 whole cycles put the
        // start 882 frames after the origin and leave 40 outputs to drop.
        const int64_t cycles = made / c.outputCycle();
        start = originFrame + cycles * c.inputCycle();
        drop = made - cycles * c.outputCycle();
    }
    else
        start = static_cast<int64_t>(std::floor(position())); // a converter without cycles: the frame before
    c.reset();
    const int history = c.primeFrames();
    // Frames of the history that are not there yet count as silence; the take's start has none.
    source.read(start - history, history, input[0], input[1]);
    const float* primed[2] = { input[0], input[1] };
    c.prime(primed, history);
    nextInput = start;
    while (drop > 0 && ! broken)
    {
        const int n = static_cast<int>(std::min<int64_t>(drop, chunkFrames));
        // Dropped outputs are already part of the count, so it stays as it is here.
        if (convert(n, scratch[0], scratch[1], source) > 0)
            broken = true;
        drop -= n;
    }
}

int TakeStream::convert(int frames, float* left, float* right, Source& source) noexcept
{
    auto& c = *converter;
    int madeHere = 0;
    while (madeHere < frames)
    {
        const int wanted = frames - madeHere;
        const int needed = std::min(inputFrames, c.inputFramesFor(wanted) + 2 * RateConverter::halfLength);
        const int missing = source.read(nextInput, needed, input[0], input[1]);
        if (missing > 0)
        {
            std::fill(left + madeHere, left + frames, 0.0f);
            std::fill(right + madeHere, right + frames, 0.0f);
            return missing;
        }
        const float* in[2] = { input[0], input[1] };
        float* out[2] = { left + madeHere, right + madeHere };
        int produced = 0;
        // Only the frames the converter consumed are passed; the rest of the read is fetched again
        // next time.
        nextInput += c.process(in, needed, out, wanted, &produced);
        // Without this exit, a converter that yields nothing would keep the loop running forever.
        if (produced == 0)
        {
            std::fill(left + madeHere, left + frames, 0.0f);
            std::fill(right + madeHere, right + frames, 0.0f);
            return 0;
        }
        madeHere += produced;
    }
    return 0;
}

void TakeStream::produce(int frames, float* left, float* right, Source& source) noexcept
{
    if (converter == nullptr)
    {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    if (converter->isIdentity())
    {
        // Copying has no filter history to spoil, so missing frames need no restart.
        source.read(nextInput, frames, left, right);
        nextInput += frames;
        made += frames;
        return;
    }
    for (int at = 0; at < frames; at += chunkFrames)
    {
        const int n = std::min(chunkFrames, frames - at);
        if (broken)
            restart(source);
        if (broken || convert(n, left + at, right + at, source) > 0)
        {
            std::fill(left + at, left + at + n, 0.0f);
            std::fill(right + at, right + at + n, 0.0f);
            broken = true;
        }
        // Silent chunks count too, so the take stays in step with the host and a restart resumes
        // at the current frame, not where the gap began.
        made += n;
    }
}
