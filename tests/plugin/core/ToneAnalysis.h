#pragma once

// Measures a sine in a stretch of output: its frequency, level and phase by a least-squares
// fit (the frequency refined around a guess), what is left once the fitted sine is taken
// away (THD+N), and the largest spectral line apart from the tone, through a Kaiser window
// whose side lobes lie far below anything the tests look for.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace qvtest::tone
{
struct Fit
{
    double hz = 0, amplitude = 0, phase = 0;
    double residualDb = 0; // THD+N: residual power against the tone's, in dB
};

inline Fit fitAt(const std::vector<float>& x, double rate, double hz)
{
    // Least squares for a sin + b cos + c.
    double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
    const auto n = static_cast<double>(x.size());
    const double w = 2.0 * std::numbers::pi * hz / rate;
    for (size_t k = 0; k < x.size(); ++k)
    {
        const double s = std::sin(w * static_cast<double>(k)), c = std::cos(w * static_cast<double>(k)), v = x[k];
        ss += s * s, cc += c * c, sc += s * c, s1 += s, c1 += c, xs += v * s, xc += v * c, x1 += v;
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double m[3][3] = { { ss, sc, s1 }, { sc, cc, c1 }, { s1, c1, n } };
    const double r[3] = { xs, xc, x1 };
    const auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
               + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    double coef[3];
    for (int i = 0; i < 3; ++i)
    {
        double t[3][3];
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                t[row][col] = col == i ? r[row] : m[row][col];
        coef[i] = det(t) / d;
    }
    double residual = 0;
    for (size_t k = 0; k < x.size(); ++k)
    {
        const double e = x[k] - coef[0] * std::sin(w * static_cast<double>(k)) - coef[1] * std::cos(w * static_cast<double>(k)) - coef[2];
        residual += e * e;
    }
    Fit f;
    f.hz = hz;
    f.amplitude = std::hypot(coef[0], coef[1]);
    f.phase = std::atan2(coef[1], coef[0]);
    f.residualDb = 10.0 * std::log10(std::max(residual / n, 1e-300) / (f.amplitude * f.amplitude / 2.0));
    return f;
}

/** The fit whose frequency, within +-span Hz of the guess, leaves the least residual. */
inline Fit fit(const std::vector<float>& x, double rate, double guessHz, double spanHz = 0.5)
{
    double lo = guessHz - spanHz, hi = guessHz + spanHz;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo);
    Fit fa = fitAt(x, rate, a), fb = fitAt(x, rate, b);
    for (int i = 0; i < 40; ++i)
    {
        if (fa.residualDb < fb.residualDb)
        {
            hi = b, b = a, fb = fa;
            a = hi - g * (hi - lo);
            fa = fitAt(x, rate, a);
        }
        else
        {
            lo = a, a = b, fa = fb;
            b = lo + g * (hi - lo);
            fb = fitAt(x, rate, b);
        }
    }
    return fa.residualDb < fb.residualDb ? fa : fb;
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
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k, w *= step)
            {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

/** Magnitudes of the Kaiser-windowed spectrum (beta 38: side lobes below -300 dB) of the
    first power-of-two samples of x, normalised to the largest line. */
inline std::vector<double> spectrum(const std::vector<float>& x, size_t size)
{
    std::vector<std::complex<double>> a(size);
    const double beta = 38.0, norm = std::cyl_bessel_i(0.0, beta);
    for (size_t k = 0; k < size; ++k)
    {
        const double t = 2.0 * static_cast<double>(k) / static_cast<double>(size - 1) - 1.0;
        a[k] = x[k] * std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / norm;
    }
    fft(a);
    std::vector<double> m(size / 2 + 1);
    double peak = 0;
    for (size_t k = 0; k < m.size(); ++k)
        peak = std::max(peak, m[k] = std::abs(a[k]));
    for (auto& v : m)
        v /= peak;
    return m;
}

/** The largest line, in dB against the tone, between fromHz and toHz and more than
    guardHz away from the tone at toneHz. */
inline double largestSpurDb(const std::vector<float>& x, double rate, double toneHz, double fromHz, double toHz,
                            double guardHz = 60.0)
{
    size_t size = 1;
    while (size * 2 <= x.size())
        size *= 2;
    const auto m = spectrum(x, size);
    double worst = 1e-300;
    for (size_t k = 0; k < m.size(); ++k)
    {
        const double hz = static_cast<double>(k) * rate / static_cast<double>(size);
        if (hz >= fromHz && hz <= toHz && std::abs(hz - toneHz) > guardHz)
            worst = std::max(worst, m[k]);
    }
    return 20.0 * std::log10(worst);
}

inline double db(double ratio)
{
    return 20.0 * std::log10(ratio);
}
} // namespace qvtest::tone
