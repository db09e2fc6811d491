// rate-converter: the band-limited converters on offer, side by side on the same signals.
//
// First the steered converters, as the Live Mic monitor runs one (mono, the 48 kHz ring
// read at 44.1 and 48 kHz, a new speed before every 512-frame block): steady at 1 and
// +-500 ppm, moving slowly (100 ppm at 0.1 Hz) and moving fast (300 ppm at 0.25 Hz); the
// 10, 18 and 20 kHz levels re 1 kHz, the largest image or alias of tones from 1 to 20 kHz,
// THD+N of 997 Hz, the alignment once primed and the delay reported, and the median cost
// of a block with its share of the block's duration. zita's VResampler alone (the
// converter before), libsamplerate's variable-ratio sinc converters, and zita's Resampler
// raising the rate 2 or 3 times ahead of the VResampler, then the plug-in's own, also as
// the Live Mic monitor prepares it (for a host rate it works out by division).
//
// Then the fixed ratios: 48 -> 44.1 kHz and 44.1 -> 48 kHz, -6 dBFS tones at 1, 10, 18 and
// 20 kHz (level re 1 kHz, largest image or alias from 20 Hz to the output's Nyquist,
// THD+N) and a 20 Hz - 20 kHz sweep (largest spur within 20 Hz - 20 kHz), the delay each
// reports against the delay measured on the 1 kHz tone, and the median cost of a
// 512-frame stereo output block in microseconds (with its share of the block's duration).
// Linear interpolation, the old path, is the baseline row. zita's fixed and variable
// converters are listed at the filter half lengths in question (the plug-in's choice among
// them is the one whose 20 kHz level stays within 0.1 dB at the least cost). The plug-in's
// own converter (RateConverter), fixed and variable, are the last rows.
//
//   rate-converter
//   RATE_CONVERTER_STEERED_ONLY=1  the steered rows only
//   RATE_CONVERTER_ONLY=<text>     only the steered rows whose name holds <text>
//   RATE_CONVERTER_DEBUG=1         each steered tone's image on stderr

#include "audio/RateConverter.h"
#include "ToneAnalysis.h"
#include "ZitaCalls.h"

#include <samplerate.h>
#include <zita-resampler/resampler.h>
#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Feeds libsamplerate until it has made outFrames or can make no more; the input frames it took.
int runSecretRabbit(SRC_STATE* state, int channels, double ratio, const float* in, int inFrames, float* out, int outFrames)
{
    int used = 0, made = 0;
    while (made < outFrames)
    {
        SRC_DATA d {};
        d.data_in = in + channels * used;
        d.input_frames = inFrames - used;
        d.data_out = out + channels * made;
        d.output_frames = outFrames - made;
        d.src_ratio = ratio;
        src_process(state, &d);
        used += static_cast<int>(d.input_frames_used);
        made += static_cast<int>(d.output_frames_gen);
        if (d.input_frames_used == 0 && d.output_frames_gen == 0)
            break;
    }
    return used;
}

Converter secretRabbit(int type, const char* name, double inRate, double outRate)
{
    int error = 0;
    std::shared_ptr<SRC_STATE> state(src_new(type, 2, &error), src_delete);
    Converter c;
    c.name = name;
    c.reset = [state] { src_reset(state.get()); };
    c.process = [state, ratio = outRate / inRate](const float* in, int inFrames, float* out, int outFrames) {
        return runSecretRabbit(state.get(), 2, ratio, in, inFrames, out, outFrames);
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
/** A steered converter under test, mono: the Live Mic monitor's use, a 48 kHz ring read at
    the host's rate with the speed set before every block. */
struct Steered
{
    std::string name;
    // Makes exactly outFrames output frames from `in` (at least what they need); returns
    // the input frames consumed.
    std::function<int(const float*, int, float*, int)> process;
    std::function<void(double)> setSpeed; // input frames per nominal input frame
    std::function<void()> reset;          // empty, primed with silence
    std::function<double()> delay;        // the delay it reports (input frames), once primed
};

/** The plug-in's steered converter; asTheMonitor prepares it as the Live Mic monitor does,
    for the host's rate worked out from the ratio of the two (48000 / (48000 / 44100.0) is a
    hair below 44100). */
Steered steeredOurs(double inRate, double outRate, bool asTheMonitor = false)
{
    auto r = std::make_shared<RateConverter>();
    r->prepare(1, inRate, asTheMonitor ? inRate / (inRate / outRate) : outRate, 4096, true);
    return { asTheMonitor ? "RateConverter (plug-in, monitor's host rate)" : "RateConverter (plug-in, steered)",
             [r](const float* in, int n, float* out, int m) { return r->processInterleaved(in, n, out, m); },
             [r](double s) { r->setSpeed(s); },
             [r] {
                 r->reset();
                 r->prime(nullptr, 0);
             },
             [r] { return r->latencyInputFrames(); } };
}

/** zita's VResampler alone at half length hlen: the Live Mic converter before. */
Steered steeredZita(int hlen, double inRate, double outRate)
{
    auto r = std::make_shared<VResampler>();
    r->setup(outRate / inRate, 1, static_cast<unsigned>(hlen));
    r->set_rrfilt(RateConverter::smoothingFrames);
    return { "zita VResampler hlen " + std::to_string(hlen),
             [r](const float* in, int n, float* out, int m) { return qvbench::zitaCall(*r, in, n, out, m); },
             [r](double s) { r->set_rratio(1.0 / s); },
             [r] {
                 r->reset();
                 qvbench::zitaPrimeWithSilence(*r);
             },
             [r] { return r->inpdist(); } };
}

/** zita's fixed Resampler raising the input `factor` times (half length h1), then its
    VResampler at the plug-in's half length to the output rate. */
Steered steeredRaisedZita(int factor, int h1, double inRate, double outRate)
{
    auto up = std::make_shared<Resampler>();
    up->setup(static_cast<unsigned>(inRate), static_cast<unsigned>(inRate) * static_cast<unsigned>(factor), 1, static_cast<unsigned>(h1));
    auto v = std::make_shared<VResampler>();
    v->setup(outRate / inRate / factor, 1, RateConverter::halfLength);
    v->set_rrfilt(RateConverter::smoothingFrames);
    auto raised = std::make_shared<std::vector<float>>(static_cast<size_t>(factor) * 8192);
    auto waiting = std::make_shared<std::pair<size_t, size_t>>(0, 0); // start, count
    Steered c;
    c.name = "zita Resampler x" + std::to_string(factor) + " hlen " + std::to_string(h1) + " + VResampler hlen "
             + std::to_string(RateConverter::halfLength);
    c.process = [=](const float* in, int n, float* out, int m) {
        int used = 0, made = 0;
        while (made < m)
        {
            if (waiting->second > 0)
            {
                int got = 0;
                const int t = qvbench::zitaCall(*v, raised->data() + waiting->first, static_cast<int>(waiting->second), out + made,
                                                m - made, &got);
                waiting->first += static_cast<size_t>(t);
                waiting->second -= static_cast<size_t>(t);
                made += got;
                if (made >= m)
                    break;
            }
            if (used >= n)
                break;
            // A few input frames at a time: the rest stays the caller's.
            const int chunk = std::min(n - used, 16);
            int got = 0;
            used += qvbench::zitaCall(*up, in + used, chunk, raised->data(), static_cast<int>(raised->size()), &got);
            *waiting = { 0, static_cast<size_t>(got) };
        }
        return used;
    };
    c.setSpeed = [v](double s) { v->set_rratio(1.0 / s); };
    c.reset = [=] {
        up->reset();
        v->reset();
        *waiting = { 0, 0 };
        qvbench::zitaPrimeWithSilence(*up);
        qvbench::zitaPrimeWithSilence(*v);
    };
    c.delay = [=] { return up->inpdist() + (static_cast<double>(waiting->second) + v->inpdist()) / factor; };
    return c;
}

/** libsamplerate's variable-ratio sinc converter, the ratio set per block (it moves the
    ratio across the block from the last one). */
Steered steeredRabbit(int type, const char* name, double inRate, double outRate)
{
    int error = 0;
    std::shared_ptr<SRC_STATE> state(src_new(type, 1, &error), src_delete);
    auto speed = std::make_shared<double>(1.0);
    Steered c;
    c.name = name;
    c.process = [=, ratio = outRate / inRate](const float* in, int n, float* out, int m) {
        return runSecretRabbit(state.get(), 1, ratio / *speed, in, n, out, m);
    };
    c.setSpeed = [speed](double s) { *speed = s; };
    c.reset = [=] {
        src_reset(state.get());
        *speed = 1.0;
    };
    c.delay = [] { return std::nan(""); }; // it reports none
    return c;
}

/** The speed of block b: a constant, moving slowly as the steering moves it (100 ppm at
    0.1 Hz: the steering's bandwidth, and the most it strays from the clock ratio), or
    moving faster than the steering ever moves it (300 ppm at 0.25 Hz, 470 ppm a second:
    shown apart, for what zita's stepwise following of a new ratio leaves). */
struct SpeedCase
{
    const char* name;
    std::function<double(size_t block, double blockSeconds)> at;
};

const std::vector<SpeedCase>& speedCases()
{
    static const std::vector<SpeedCase> cases {
        { "1", [](size_t, double) { return 1.0; } },
        { "+500 ppm", [](size_t, double) { return 1.0005; } },
        { "-500 ppm", [](size_t, double) { return 0.9995; } },
        { "moving", [](size_t b, double t) { return 1.0 + 100.0e-6 * std::sin(2.0 * std::numbers::pi * 0.1 * t * static_cast<double>(b)); } },
        { "moving fast", [](size_t b, double t) { return 1.0 + 300.0e-6 * std::sin(2.0 * std::numbers::pi * 0.25 * t * static_cast<double>(b)); } },
    };
    return cases;
}

/** The output of a mono signal through c in 512-frame blocks at the speeds of `speed`. */
std::vector<float> convertSteered(Steered& c, const std::vector<float>& input, double outRate, size_t outFrames, const SpeedCase& speed)
{
    c.reset();
    std::vector<float> out(outFrames);
    size_t used = 0;
    for (size_t made = 0, b = 0; made + 512 <= outFrames; made += 512, ++b)
    {
        c.setSpeed(speed.at(b, 512.0 / outRate));
        const int avail = static_cast<int>(std::min<size_t>(input.size() - used, 2048));
        used += static_cast<size_t>(c.process(input.data() + used, avail, out.data() + made, 512));
    }
    return out;
}

std::vector<float> monoTone(double hz, double rate, size_t frames, double amplitude)
{
    std::vector<float> x(frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return x;
}

double steeredCostMicros(Steered& c, double outRate)
{
    const auto input = monoTone(1000.0, 48000.0, 1 << 18, 0.5);
    std::vector<float> out(512);
    c.reset();
    std::vector<double> times;
    size_t used = 0;
    for (size_t b = 0; b < 600; ++b)
    {
        if (used + 2048 > input.size())
        {
            used = 0;
            c.reset();
        }
        c.setSpeed(speedCases()[3].at(b, 512.0 / outRate)); // moving slowly
        const auto t0 = std::chrono::steady_clock::now();
        used += static_cast<size_t>(c.process(input.data() + used, 2048, out.data(), 512));
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

/** One steered candidate: its 10, 18 and 20 kHz levels re 1 kHz (speed 1); the largest
    image or alias from 20 Hz to the output's Nyquist (60 Hz beside the tone left out) of
    tones at 1, 10, 15, 18, 19 and 20 kHz at the steady speeds and moving slowly, the worst
    of them up to 18 kHz and at 19-20 kHz apart, and at 20 kHz moving fast; THD+N of 997 Hz
    at speed 1 and the worst at a steady speed; the error of its alignment once primed and
    the delay it reports (input frames); the median cost of a 512-frame mono block with the
    speed moving. */
void steeredRow(Steered c, double inRate, double outRate)
{
    if (const char* only = std::getenv("RATE_CONVERTER_ONLY"); only != nullptr && c.name.find(only) == std::string::npos)
        return;
    constexpr size_t frames = 1 << 16;
    constexpr size_t skip = 8192;
    const double tones[] = { 1000.0, 10000.0, 15000.0, 18000.0, 19000.0, 20000.0 };
    double level[6] = {}, to18 = -400.0, at20 = -400.0, fast20 = -400.0, thdn1 = 0.0, thdnWorst = -400.0;
    const auto through = [&](double hz, const SpeedCase& speed) {
        const auto in = monoTone(hz, inRate, static_cast<size_t>(static_cast<double>(frames + skip) * inRate / outRate * 1.01) + 4096, 0.5);
        auto out = convertSteered(c, in, outRate, frames + skip, speed);
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
        return out;
    };
    for (const auto& speed : speedCases())
    {
        const bool steady = std::string(speed.name).find("moving") == std::string::npos;
        const bool fast = std::string(speed.name) == "moving fast";
        for (size_t t = 0; t < 6; ++t)
        {
            if (fast && tones[t] != 20000.0)
                continue;
            const auto out = through(tones[t], speed);
            const auto f = qvtest::findTone(out, outRate, steady ? tones[t] * speed.at(0, 0.0) : tones[t], 0.5);
            const double image = qvtest::largestLineDb(out, outRate, f.hz, 20.0, outRate / 2.0);
            if (std::getenv("RATE_CONVERTER_DEBUG") != nullptr)
                std::fprintf(stderr, "    %s, %s, %.0f Hz: image %.1f dB\n", c.name.c_str(), speed.name, tones[t], image);
            double& worst = fast ? fast20 : tones[t] > 18000.0 ? at20 : to18;
            worst = std::max(worst, image);
            if (&speed == &speedCases()[0])
                level[t] = qvtest::dB(f.amplitude);
        }
        if (steady)
        {
            const auto f = qvtest::findTone(through(997.0, speed), outRate, 997.0 * speed.at(0, 0.0), 0.5);
            if (&speed == &speedCases()[0])
                thdn1 = f.residualDb;
            thdnWorst = std::max(thdnWorst, f.residualDb);
        }
    }
    // Alignment: output frame k plays input time k x in/out, from the phase of a 100 Hz
    // tone (its period is longer than any delay in question).
    const auto low = through(100.0, speedCases()[0]);
    const double reported = c.delay();
    const auto fit = qvtest::fitTone(low, 100.0, outRate);
    // sin(w t) = cos(w t - pi/2): the fitted phase gives the input time of output frame `skip`.
    const double period = inRate / 100.0;
    const double heardAt = std::remainder(fit.phase + std::numbers::pi / 2.0, 2.0 * std::numbers::pi) / (2.0 * std::numbers::pi) * period;
    const double lag = static_cast<double>(skip) * inRate / outRate - heardAt;
    const double alignment = lag - std::round(lag / period) * period;
    const double cost = steeredCostMicros(c, outRate);
    std::printf("  %-48s  10k %+6.3f  18k %+6.3f  20k %+6.3f dB  image <=18k %6.1f  19-20k %6.1f  fast 20k %6.1f dB  "
                "THD+N %6.1f / %6.1f dB  off %5.2f  delay %6.2f  %6.2f us (%.3f %%)\n",
                c.name.c_str(), level[1] - level[0], level[3] - level[0], level[5] - level[0], to18, at20, fast20, thdn1, thdnWorst,
                alignment, reported, cost, 100.0 * cost / (512.0 / outRate * 1.0e6));
}
} // namespace

int main()
{
    for (const double outRate : { 44100.0, 48000.0 })
    {
        std::printf("steered (Live Mic), 48.0 -> %.1f kHz, mono, -6 dBFS, the speed set every 512-frame block: 1, +-500 ppm, "
                    "moving slowly (100 ppm at 0.1 Hz)\n  and fast (300 ppm at 0.25 Hz); levels re 1 kHz; images of 1-20 kHz; "
                    "THD+N of 997 Hz at speed 1 / worst steady speed;\n  alignment error once primed and reported delay in input "
                    "frames; zita VResampler hlen %d is the converter before\n",
                    outRate / 1000.0, RateConverter::halfLength);
        steeredRow(steeredZita(RateConverter::halfLength, 48000.0, outRate), 48000.0, outRate);
        steeredRow(steeredRabbit(SRC_SINC_MEDIUM_QUALITY, "libsamplerate SINC_MEDIUM_QUALITY", 48000.0, outRate), 48000.0, outRate);
        steeredRow(steeredRabbit(SRC_SINC_BEST_QUALITY, "libsamplerate SINC_BEST_QUALITY", 48000.0, outRate), 48000.0, outRate);
        for (const int h1 : { 24, 32, 48 })
            steeredRow(steeredRaisedZita(2, h1, 48000.0, outRate), 48000.0, outRate);
        steeredRow(steeredRaisedZita(3, 32, 48000.0, outRate), 48000.0, outRate);
        steeredRow(steeredOurs(48000.0, outRate), 48000.0, outRate);
        steeredRow(steeredOurs(48000.0, outRate, true), 48000.0, outRate);
    }
    if (std::getenv("RATE_CONVERTER_STEERED_ONLY") != nullptr)
        return 0;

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
