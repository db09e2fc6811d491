// rate-converter: the band-limited converters on offer, side by side on the same signals:
// 48 -> 44.1 kHz and 44.1 -> 48 kHz, -6 dBFS tones at 1, 10, 18 and 20 kHz (level re 1 kHz,
// largest image or alias from 20 Hz to the output's Nyquist, THD+N) and a 20 Hz - 20 kHz
// sweep (largest spur within 20 Hz - 20 kHz), the delay each reports against the delay
// measured on the 1 kHz tone, and the median cost of a 512-frame stereo output block in
// microseconds (with its share of the block's duration). Linear interpolation, the old
// path, is the baseline row. zita's fixed and variable converters are listed at the filter
// half lengths in question (the plug-in's choice among them is the one whose 20 kHz level
// stays within 0.1 dB at the least cost). The plug-in's own converter (RateConverter),
// fixed and variable, are the last rows.
//
//   rate-converter

#include "core/RateConverter.h"
#include "ToneAnalysis.h"
#include "ZitaCalls.h"

#include <samplerate.h>
#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace
{
/** One converter under test: interleaved stereo in, interleaved stereo out. */
struct Converter
{
    std::string name;
    // Converts `in` (frames at the input rate) into exactly `outFrames` output frames;
    // returns the input frames consumed. Called repeatedly on a running stream.
    std::function<int(const float*, int, float*, int)> process;
    std::function<void()> reset;
    double reportedDelay = 0.0; // input frames
};

Converter linear(double inRate, double outRate)
{
    auto phase = std::make_shared<double>(0.0);
    const double step = inRate / outRate;
    Converter c;
    c.name = "linear interpolation (old path)";
    c.reset = [phase] { *phase = 0.0; };
    c.process = [phase, step](const float* in, int inFrames, float* out, int outFrames) {
        double p = *phase;
        for (int i = 0; i < outFrames; ++i, p += step)
        {
            const int k = static_cast<int>(p);
            const auto f = static_cast<float>(p - k);
            for (int ch = 0; ch < 2; ++ch)
            {
                const float a = in[2 * k + ch];
                const float b = k + 1 < inFrames ? in[2 * (k + 1) + ch] : a;
                out[2 * i + ch] = a + (b - a) * f;
            }
        }
        const int used = static_cast<int>(p);
        *phase = p - used;
        return used;
    };
    return c;
}

Converter secretRabbit(int type, const char* name, double inRate, double outRate)
{
    int error = 0;
    std::shared_ptr<SRC_STATE> state(src_new(type, 2, &error), src_delete);
    Converter c;
    c.name = name;
    c.reset = [state] { src_reset(state.get()); };
    c.process = [state, ratio = outRate / inRate](const float* in, int inFrames, float* out, int outFrames) {
        int used = 0, made = 0;
        while (made < outFrames)
        {
            SRC_DATA d {};
            d.data_in = in + 2 * used;
            d.input_frames = inFrames - used;
            d.data_out = out + 2 * made;
            d.output_frames = outFrames - made;
            d.src_ratio = ratio;
            src_process(state.get(), &d);
            used += static_cast<int>(d.input_frames_used);
            made += static_cast<int>(d.output_frames_gen);
            if (d.input_frames_used == 0 && d.output_frames_gen == 0)
                break;
        }
        return used;
    };
    return c;
}

template <typename Zita>
Converter zita(std::shared_ptr<Zita> r, const std::string& name)
{
    Converter c;
    c.name = name;
    c.reset = [r] {
        r->reset();
        qvbench::zitaPrimeWithSilence(*r);
    };
    c.process = [r](const float* in, int inFrames, float* out, int outFrames) {
        return qvbench::zitaCall(*r, in, inFrames, out, outFrames);
    };
    c.reportedDelay = 0.0; // primed in reset()
    return c;
}

Converter zitaFixed(int hlen, double inRate, double outRate)
{
    auto r = std::make_shared<Resampler>();
    r->setup(static_cast<unsigned>(inRate), static_cast<unsigned>(outRate), 2, static_cast<unsigned>(hlen));
    return zita(r, "zita Resampler hlen " + std::to_string(hlen));
}

Converter zitaVariable(int hlen, double inRate, double outRate)
{
    auto r = std::make_shared<VResampler>();
    r->setup(outRate / inRate, 2, static_cast<unsigned>(hlen));
    return zita(r, "zita VResampler hlen " + std::to_string(hlen));
}

Converter ours(double inRate, double outRate, bool variable = false)
{
    auto r = std::make_shared<RateConverter>();
    r->prepare(2, inRate, outRate, 4096, variable);
    Converter c;
    c.name = variable ? "RateConverter (plug-in, variable)" : "RateConverter (plug-in)";
    c.reset = [r] { r->reset(); r->prime(nullptr, 0); };
    c.process = [r](const float* in, int inFrames, float* out, int outFrames) {
        return r->processInterleaved(in, inFrames, out, outFrames);
    };
    return c;
}

/** Converts a whole signal through c in 512-frame output blocks. */
std::vector<float> convert(Converter& c, const std::vector<float>& input, double inRate, double outRate, size_t outFrames)
{
    c.reset();
    std::vector<float> out(2 * outFrames);
    size_t used = 0;
    for (size_t made = 0; made + 512 <= outFrames; made += 512)
    {
        const int avail = static_cast<int>(std::min<size_t>(input.size() / 2 - used, 2048));
        used += static_cast<size_t>(c.process(input.data() + 2 * used, avail, out.data() + 2 * made, 512));
    }
    (void) inRate;
    (void) outRate;
    return out;
}

std::vector<float> tone(double hz, double rate, size_t frames, double amplitude)
{
    std::vector<float> x(2 * frames);
    for (size_t i = 0; i < frames; ++i)
        x[2 * i] = x[2 * i + 1] = static_cast<float>(amplitude * std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return x;
}

std::vector<float> sweep(double from, double to, double seconds, double rate, double amplitude)
{
    const auto frames = static_cast<size_t>(seconds * rate);
    std::vector<float> x(2 * frames);
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2.0 * std::numbers::pi * (from * t + 0.5 * (to - from) / seconds * t * t);
        x[2 * i] = x[2 * i + 1] = static_cast<float>(amplitude * std::sin(phase));
    }
    return x;
}

std::vector<float> left(const std::vector<float>& interleaved, size_t skip)
{
    std::vector<float> l;
    for (size_t i = skip; 2 * i < interleaved.size(); ++i)
        l.push_back(interleaved[2 * i]);
    return l;
}

double costMicros(Converter& c, double inRate, double outRate)
{
    const auto input = tone(1000.0, inRate, 1 << 18, 0.5);
    std::vector<float> out(2 * 512);
    c.reset();
    std::vector<double> times;
    size_t used = 0;
    for (int b = 0; b < 400; ++b)
    {
        if (used + 2048 > input.size() / 2)
        {
            used = 0;
            c.reset();
        }
        const auto t0 = std::chrono::steady_clock::now();
        used += static_cast<size_t>(c.process(input.data() + 2 * used, 2048, out.data(), 512));
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    (void) outRate;
    return times[times.size() / 2];
}

void row(Converter c, double inRate, double outRate)
{
    constexpr size_t frames = 1 << 17;
    constexpr size_t skip = 4096;
    double level1k = 0.0, worstSpur = -400.0, thdn1k = 0.0, level[4] = {}, measuredDelay = 0.0;
    const double tones[4] = { 1000.0, 10000.0, 18000.0, 20000.0 };
    for (int t = 0; t < 4; ++t)
    {
        const auto in = tone(tones[t], inRate, static_cast<size_t>(static_cast<double>(frames) * inRate / outRate) + 8192, 0.5);
        const auto out = left(convert(c, in, inRate, outRate, frames), skip);
        const auto f = qvtest::analyseTone(out.data(), out.size(), tones[t], outRate);
        level[t] = f.levelDb;
        worstSpur = std::max(worstSpur, f.largestSpurDb);
        if (t == 0)
        {
            level1k = f.levelDb;
            thdn1k = f.thdnDb;
            const auto fit = qvtest::fitTone(out.data(), 1 << 16, tones[t], outRate);
            // Output frame skip plays input time skip * in/out - delay.
            const double expected = 2.0 * std::numbers::pi * tones[t] * static_cast<double>(skip) / outRate;
            double d = std::remainder(expected - fit.phase, 2.0 * std::numbers::pi);
            measuredDelay = d / (2.0 * std::numbers::pi * tones[t]) * inRate;
        }
    }
    const auto sw = sweep(20.0, 20000.0, 6.0, inRate, 0.5);
    const auto swOut = left(convert(c, sw, inRate, outRate, static_cast<size_t>(6.0 * outRate) - 4096), 0);
    const double sweepSpur = qvtest::largestSweepSpurDb(swOut.data(), swOut.size(), outRate, 20.0, 20000.0, 6.0, 0.5, 20.0, 20000.0);
    const double cost = costMicros(c, inRate, outRate);
    std::printf("  %-34s  10k %+6.3f  18k %+7.3f  20k %+7.3f dB  image %7.1f dB  THD+N %7.1f dB  sweep %7.1f dB  delay %6.2f  %6.2f us (%.3f %%)\n",
                c.name.c_str(), level[1] - level1k, level[2] - level1k, level[3] - level1k, worstSpur, thdn1k, sweepSpur,
                measuredDelay, cost, 100.0 * cost / (512.0 / outRate * 1.0e6));
}
} // namespace

int main()
{
    for (auto [inRate, outRate] : { std::pair { 48000.0, 44100.0 }, std::pair { 44100.0, 48000.0 } })
    {
        std::printf("%.1f -> %.1f kHz, -6 dBFS; levels re 1 kHz; delay in input frames (after priming)\n", inRate / 1000.0,
                    outRate / 1000.0);
        row(linear(inRate, outRate), inRate, outRate);
        row(secretRabbit(SRC_SINC_FASTEST, "libsamplerate SINC_FASTEST", inRate, outRate), inRate, outRate);
        row(secretRabbit(SRC_SINC_MEDIUM_QUALITY, "libsamplerate SINC_MEDIUM_QUALITY", inRate, outRate), inRate, outRate);
        row(secretRabbit(SRC_SINC_BEST_QUALITY, "libsamplerate SINC_BEST_QUALITY", inRate, outRate), inRate, outRate);
        for (int hlen : { 32, 48, 56, 64, 96 })
            row(zitaFixed(hlen, inRate, outRate), inRate, outRate);
        for (int hlen : { 32, 48, 56, 64, 96 })
            row(zitaVariable(hlen, inRate, outRate), inRate, outRate);
        row(ours(inRate, outRate), inRate, outRate);
        row(ours(inRate, outRate, true), inRate, outRate);
    }
    return 0;
}
