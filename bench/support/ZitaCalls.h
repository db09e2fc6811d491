#pragma once

// Bare calls of zita-resampler (Resampler or VResampler: the same fields), for the rows
// that time or measure the library beside the plug-in's own converter.

namespace qvbench
{
/** One process() call on interleaved frames: returns the input frames it took; *made gets
    the output frames. Null input is silence, null output discards. */
template <typename Zita>
int zitaCall(Zita& r, const float* in, int inFrames, float* out, int outFrames, int* made = nullptr)
{
    r.inp_count = static_cast<unsigned>(inFrames);
    r.inp_data = const_cast<float*>(in);
    r.out_count = static_cast<unsigned>(outFrames);
    r.out_data = out;
    r.process();
    if (made != nullptr)
        *made = outFrames - static_cast<int>(r.out_count);
    return inFrames - static_cast<int>(r.inp_count);
}

/** Zeros ahead of the signal, so that its first frame is the filter's centre. */
template <typename Zita>
void zitaPrimeWithSilence(Zita& r)
{
    zitaCall(r, nullptr, r.inpsize() / 2 - 1, nullptr, 1 << 20);
}
} // namespace qvbench
