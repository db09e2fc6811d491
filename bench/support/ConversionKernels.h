#pragma once

// The two kernels of a take path's conversion, timed on their own beside the plug-in's
// rows: a bare call of zita-resampler (the library RateConverter runs) making one block
// of stereo frames from 48 kHz, and the linear interpolation the take paths used before.

#include <juce_core/juce_core.h>
#include <zita-resampler/resampler.h>

#include "ZitaCalls.h"

#include <functional>
#include <memory>
#include <vector>

namespace qvbench
{
/** A kernel timed on its own: what one block of the conversion costs without the processor. */
struct Kernel
{
    const char* name;
    std::function<void()> run;
    std::vector<double> times;
};

/** The kernels for blocks of `frames` stereo frames from 48 kHz to `rate`. */
inline std::vector<Kernel> conversionKernels(int frames, double rate)
{
    auto input = std::make_shared<std::vector<float>>(2 * 48000 * 4);
    juce::Random random(7);
    for (auto& v : *input)
        v = random.nextFloat() * 0.5f - 0.25f;
    auto output = std::make_shared<std::vector<float>>(2 * static_cast<size_t>(frames));
    auto zita = std::make_shared<Resampler>();
    zita->setup(48000, static_cast<unsigned>(rate), 2, 32);
    auto zitaAt = std::make_shared<size_t>(0);
    auto linearAt = std::make_shared<double>(0.0);
    const double step = 48000.0 / rate;
    std::vector<Kernel> k;
    k.push_back({ "zita bare", [=] {
                     if (*zitaAt + 4096 > input->size() / 2)
                     {
                         *zitaAt = 0;
                         zita->reset();
                     }
                     *zitaAt += static_cast<size_t>(qvbench::zitaCall(*zita, input->data() + 2 * *zitaAt, 4096, output->data(), frames));
                 },
                  {} });
    k.push_back({ "linear (old)", [=] {
                     double p = *linearAt;
                     if (p + frames * step + 2 > static_cast<double>(input->size() / 2))
                         p = 0.0;
                     const float* in = input->data();
                     for (int i = 0; i < frames; ++i, p += step)
                     {
                         const auto j = static_cast<size_t>(p);
                         const auto f = static_cast<float>(p - static_cast<double>(j));
                         for (size_t c = 0; c < 2; ++c)
                         {
                             const float a = in[2 * j + c], b = in[2 * j + 2 + c];
                             (*output)[2 * static_cast<size_t>(i) + c] = a + (b - a) * f;
                         }
                     }
                     *linearAt = p;
                 },
                  {} });
    return k;
}

} // namespace qvbench
