#pragma once

// Measures what a conversion did to a test signal. A tone's level and phase by a
// least-squares fit at a known frequency (or the frequency refined around a guess), what
// is left once the fitted tone is taken away (THD+N), its largest image or alias, and a
// sweep's largest spur. Two windows serve the spectra: a 7-term Blackman-Harris one
// (side lobes below -180 dB) for absolute amplitudes, and a Kaiser one (beta 38, side
// lobes below -300 dB) for lines against the largest. Header-only, for the tests that
// convert or render through the plug-in and for the benchmarks that compare converters.

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace qvtest
{
struct ToneFit
{
    double hz = 0.0;
    double amplitude = 0.0;
    double phase = 0.0;           // radians, of cos(w n + phase)
    double residualDb = 0.0;      // THD+N: residual power against the tone's, in dB
    std::vector<double> residual; // the signal less the fitted tone and DC
};

/** Least-squares fit of DC + a cos(w n) + b sin(w n) at the known frequency, over the
    first n samples of x. */
inline ToneFit fitTone(const float* x, size_t n, double hz, double rate)
{
    const double w = 2.0 * std::numbers::pi * hz / rate;
    // Normal equations of the three regressors 1, cos, sin.
    double m[3][3] = {}, v[3] = {};
    for (size_t i = 0; i < n; ++i)
    {
        const double r[3] = { 1.0, std::cos(w * static_cast<double>(i)), std::sin(w * static_cast<double>(i)) };
        for (int a = 0; a < 3; ++a)
        {
            v[a] += r[a] * x[i];
            for (int b = 0; b < 3; ++b)
                m[a][b] += r[a] * r[b];
        }
    }
    // Gaussian elimination of the 3x3 system.
    for (int col = 0; col < 3; ++col)
        for (int row = col + 1; row < 3; ++row)
        {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < 3; ++k)
                m[row][k] -= f * m[col][k];
            v[row] -= f * v[col];
        }
    double s[3];
    for (int row = 2; row >= 0; --row)
    {
        double acc = v[row];
        for (int k = row + 1; k < 3; ++k)
            acc -= m[row][k] * s[k];
        s[row] = acc / m[row][row];
    }
    ToneFit fit;
    fit.hz = hz;
    fit.amplitude = std::hypot(s[1], s[2]);
    fit.phase = std::atan2(-s[2], s[1]);
    fit.residual.resize(n);
    double power = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double e = x[i] - s[0] - s[1] * std::cos(w * static_cast<double>(i)) - s[2] * std::sin(w * static_cast<double>(i));
        fit.residual[i] = e;
        power += e * e;
    }
    const double tonePower = fit.amplitude * fit.amplitude / 2.0;
    fit.residualDb = 10.0 * std::log10(std::max(power / static_cast<double>(std::max<size_t>(n, 1)), 1e-300) / tonePower);
    return fit;
}

inline ToneFit fitTone(const std::vector<float>& x, double hz, double rate)
{
    return fitTone(x.data(), x.size(), hz, rate);
}

/** The fit whose frequency, within +-span Hz of the guess, leaves the least residual (a
    golden-section search). */
inline ToneFit findTone(const std::vector<float>& x, double rate, double guessHz, double spanHz = 0.5)
{
    double lo = guessHz - spanHz, hi = guessHz + spanHz;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    ToneFit fa = fitTone(x, a, rate), fb = fitTone(x, b, rate);
    for (int i = 0; i < 40; ++i)
    {
        if (fa.residualDb < fb.residualDb)
        {
            hi = b, b = a, fb = std::move(fa);
            a = hi - g * (hi - lo);
            fa = fitTone(x, a, rate);
        }
        else
        {
            lo = a, a = b, fa = std::move(fb);
            b = lo + g * (hi - lo);
            fb = fitTone(x, b, rate);
        }
    }
    return fa.residualDb < fb.residualDb ? fa : fb;
}

/** How steady a tone played through a steered reader is: its phase tracked by a fit in
    every 2.5 ms stretch against a tone of exactly `hz`. */
struct ToneSteadiness
{
    double wowRmsPpm = 0.0;     // frequency deviation, 0.5-200 Hz (unweighted), RMS
    double wowPeakPpm = 0.0;    // and its largest
    double meanCents = 0.0;     // the mean pitch against hz
    double delayWanderUs = 0.0; // peak to peak of the tone's delay (its phase over 2 pi hz)
    double worstThdNDb = -400.0; // THD+N in 100 ms windows, each fitted at its own pitch
    double medianThdNDb = -400.0;
    std::vector<double> windowPpm; // each 100 ms window's pitch against hz (NaN where the tone is missing)
    std::vector<double> windowThdNDb; // each 100 ms window's THD+N, in order
};

inline ToneSteadiness measureSteadiness(const std::vector<float>& x, double rate, double hz)
{
    ToneSteadiness out;
    const auto stretch = static_cast<size_t>(std::lround(rate * 0.0025));
    const double w = 2.0 * std::numbers::pi * hz / rate;
    std::vector<double> phase; // deviation from the ideal tone's, unwrapped
    std::vector<double> level;
    for (size_t at = 0; at + stretch <= x.size(); at += stretch)
    {
        const auto fit = fitTone(x.data() + at, stretch, hz, rate);
        level.push_back(fit.amplitude);
        double d = fit.phase - std::fmod(w * static_cast<double>(at), 2.0 * std::numbers::pi);
        if (! phase.empty())
            d = phase.back() + std::remainder(d - phase.back(), 2.0 * std::numbers::pi);
        phase.push_back(d);
    }
    if (phase.size() < 400)
        return out;
    const double step = static_cast<double>(stretch) / rate; // seconds between phase points
    // Mean pitch: the phase's slope by least squares.
    double st = 0, sp = 0, stt = 0, stp = 0;
    const auto count = static_cast<double>(phase.size());
    for (size_t k = 0; k < phase.size(); ++k)
    {
        const double t = static_cast<double>(k) * step;
        st += t, sp += phase[k], stt += t * t, stp += t * phase[k];
    }
    const double slope = (count * stp - st * sp) / (count * stt - st * st); // rad/s
    out.meanCents = 1200.0 * std::log2((hz + slope / (2.0 * std::numbers::pi)) / hz);
    const auto [low, high] = std::minmax_element(phase.begin(), phase.end());
    out.delayWanderUs = (*high - *low) / (2.0 * std::numbers::pi * hz) * 1.0e6;

    // Frequency deviation per stretch, less its 2 s moving average (a 0.5 Hz high-pass).
    std::vector<double> deviation(phase.size() - 1);
    for (size_t k = 0; k + 1 < phase.size(); ++k)
        deviation[k] = (phase[k + 1] - phase[k]) / (2.0 * std::numbers::pi * hz * step) * 1.0e6;
    const auto half = static_cast<size_t>(1.0 / step);
    std::vector<double> sums(deviation.size() + 1, 0.0);
    for (size_t k = 0; k < deviation.size(); ++k)
        sums[k + 1] = sums[k] + deviation[k];
    double squares = 0.0;
    size_t used = 0;
    for (size_t k = half; k + half < deviation.size(); ++k)
    {
        const double mean = (sums[k + half] - sums[k - half]) / static_cast<double>(2 * half);
        const double v = deviation[k] - mean;
        squares += v * v;
        out.wowPeakPpm = std::max(out.wowPeakPpm, std::abs(v));
        ++used;
    }
    out.wowRmsPpm = used > 0 ? std::sqrt(squares / static_cast<double>(used)) : 0.0;

    // THD+N in 100 ms windows, the tone fitted at the window's own pitch (its phase slope).
    const size_t perWindow = 40;
    std::vector<double> windows;
    for (size_t k = 0; k + perWindow <= phase.size(); k += perWindow)
    {
        const double local = (phase[k + perWindow - 1] - phase[k]) / (static_cast<double>(perWindow - 1) * step);
        const auto fit = fitTone(x.data() + k * stretch, perWindow * stretch, hz + local / (2.0 * std::numbers::pi), rate);
        windows.push_back(fit.residualDb);
        const double weakest = *std::min_element(level.begin() + static_cast<std::ptrdiff_t>(k),
                                                 level.begin() + static_cast<std::ptrdiff_t>(k + perWindow));
        out.windowPpm.push_back(weakest > 0.01 ? local / (2.0 * std::numbers::pi * hz) * 1.0e6
                                               : std::numeric_limits<double>::quiet_NaN());
    }
    out.windowThdNDb = windows;
    if (! windows.empty())
    {
        out.worstThdNDb = *std::max_element(windows.begin(), windows.end());
        std::nth_element(windows.begin(), windows.begin() + static_cast<std::ptrdiff_t>(windows.size() / 2), windows.end());
        out.medianThdNDb = windows[windows.size() / 2];
    }
    return out;
}

inline void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i)
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k)
            {
                const auto w = std::polar(1.0, angle * static_cast<double>(k));
                const auto u = a[i + k];
                const auto t = a[i + k + len / 2] * w;
                a[i + k] = u + t;
                a[i + k + len / 2] = u - t;
            }
    }
}

/** |FFT| of the first n samples of x (n a power of two) under window(i, n); `gain` gets
    the window's sum. Bins 0 .. n/2. */
template <typename Sample, typename Window>
std::vector<double> windowedMagnitudes(const Sample* x, size_t n, Window window, double* gain = nullptr)
{
    std::vector<std::complex<double>> a(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double w = window(i, n);
        sum += w;
        a[i] = static_cast<double>(x[i]) * w;
    }
    fft(a);
    std::vector<double> out(n / 2 + 1);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = std::abs(a[i]);
    if (gain != nullptr)
        *gain = sum;
    return out;
}

/** Sinusoid amplitudes per bin of n samples (n a power of two) under a 7-term
    Blackman-Harris window, whose side lobes lie below -180 dB. */
inline std::vector<double> amplitudeSpectrum(const double* x, size_t n)
{
    static constexpr double c[7] = { 0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                                     0.01081174209837, 0.00077658482522, 0.00001388721735 };
    double sum = 0.0;
    auto out = windowedMagnitudes(
        x, n,
        [](size_t i, size_t len) {
            double w = 0.0;
            for (int k = 0; k < 7; ++k)
                w += (k % 2 ? -1.0 : 1.0) * c[k] * std::cos(2.0 * std::numbers::pi * k * static_cast<double>(i) / static_cast<double>(len));
            return w;
        },
        &sum);
    for (auto& v : out)
        v = 2.0 * v / sum;
    return out;
}

/** Magnitudes of the Kaiser-windowed spectrum (beta 38: side lobes below -300 dB) of the
    first `size` samples of x (a power of two), normalised to the largest line. */
inline std::vector<double> normalisedSpectrum(const std::vector<float>& x, size_t size)
{
    const double beta = 38.0, norm = std::cyl_bessel_i(0.0, beta);
    auto m = windowedMagnitudes(x.data(), size, [&](size_t k, size_t len) {
        const double t = 2.0 * static_cast<double>(k) / static_cast<double>(len - 1) - 1.0;
        return std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / norm;
    });
    const double peak = *std::max_element(m.begin(), m.end());
    for (auto& v : m)
        v /= peak;
    return m;
}

/** The largest fourth difference of a signal: tiny for a smooth tone, a thousand times
    larger at a step in its value or slope, as a cut or a jump makes (a click detector). */
inline double largestFourthDifference(const std::vector<float>& x)
{
    double worst = 0.0;
    for (size_t k = 4; k < x.size(); ++k)
        worst = std::max(worst, std::abs(x[k] - 4.0 * x[k - 1] + 6.0 * x[k - 2] - 4.0 * x[k - 3] + x[k - 4]));
    return worst;
}

inline double dB(double ratio)
{
    return 20.0 * std::log10(std::max(ratio, 1.0e-20));
}

/** The largest line of x (its first power-of-two samples), in dB against the tone at
    toneHz (the largest line), between fromHz and toHz and more than guardHz away from
    the tone. */
inline double largestLineDb(const std::vector<float>& x, double rate, double toneHz, double fromHz, double toHz,
                            double guardHz = 60.0)
{
    size_t size = 1;
    while (size * 2 <= x.size())
        size *= 2;
    const auto m = normalisedSpectrum(x, size);
    double worst = 1e-300;
    for (size_t k = 0; k < m.size(); ++k)
    {
        const double hz = static_cast<double>(k) * rate / static_cast<double>(size);
        if (hz >= fromHz && hz <= toHz && std::abs(hz - toneHz) > guardHz)
            worst = std::max(worst, m[k]);
    }
    return 20.0 * std::log10(worst);
}

struct ToneFigures
{
    double levelDb = 0.0;       // the tone's level re full scale
    double largestSpurDb = 0.0; // largest other component, lowHz .. rate/2, re the tone
    double spurHz = 0.0;
    double thdnDb = 0.0;        // everything but the tone, re the tone (RMS over the whole band)
};

/** Figures of a tone at hz in n samples of x (the first 2^k samples are analysed). */
inline ToneFigures analyseTone(const float* x, size_t n, double hz, double rate, double lowHz = 20.0)
{
    size_t len = 1;
    while (len * 2 <= n)
        len *= 2;
    const auto fit = fitTone(x, len, hz, rate);
    ToneFigures f;
    f.levelDb = dB(fit.amplitude);
    double power = 0.0;
    for (double r : fit.residual)
        power += r * r;
    f.thdnDb = dB(std::sqrt(power / static_cast<double>(len)) / (fit.amplitude / std::sqrt(2.0)));
    const auto spectrum = amplitudeSpectrum(fit.residual.data(), len);
    f.largestSpurDb = -400.0;
    for (size_t i = 0; i < spectrum.size(); ++i)
    {
        const double binHz = static_cast<double>(i) * rate / static_cast<double>(len);
        if (binHz < lowHz)
            continue;
        const double d = dB(spectrum[i] / fit.amplitude);
        if (d > f.largestSpurDb)
        {
            f.largestSpurDb = d;
            f.spurHz = binHz;
        }
    }
    return f;
}

/** The largest component of a linear sweep's output away from the sweep's own frequency,
    re the sweep's amplitude, within lowHz .. highHz: frames of 4096 samples, each judged
    apart from the band the sweep crosses in it (with the window's main lobe). */
inline double largestSweepSpurDb(const float* x, size_t n, double rate, double fromHz, double toHz, double seconds,
                                 double amplitude, double lowHz, double highHz)
{
    constexpr size_t frame = 4096;
    const double hzPerSample = (toHz - fromHz) / (seconds * rate);
    const double binHz = rate / frame;
    double worst = -400.0;
    std::vector<double> chunk(frame);
    for (size_t start = 0; start + frame <= n; start += frame / 2)
    {
        const double f0 = fromHz + hzPerSample * static_cast<double>(start);
        const double f1 = fromHz + hzPerSample * static_cast<double>(start + frame);
        if (f0 < fromHz || f1 > toHz)
            continue;
        for (size_t i = 0; i < frame; ++i)
            chunk[i] = x[start + i];
        const auto spectrum = amplitudeSpectrum(chunk.data(), frame);
        const double guard = 8.0 * binHz;
        for (size_t i = 0; i < spectrum.size(); ++i)
        {
            const double hz = static_cast<double>(i) * binHz;
            if (hz < lowHz || hz > highHz || (hz > f0 - guard && hz < f1 + guard))
                continue;
            worst = std::max(worst, dB(spectrum[i] / amplitude));
        }
    }
    return worst;
}
} // namespace qvtest
