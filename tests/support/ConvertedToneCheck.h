#pragma once

// The bar a tone passed through the rate conversion clears, shared by the tests that play
// takes at a rate other than the host's.

#include "ToneAnalysis.h"

#include <gtest/gtest.h>

namespace qvtest
{
/** The largest image or alias, re the tone, that any tone up to 20 kHz may leave through
    either converter, fixed or steered: below what a studio's converters leave. */
inline constexpr double convertedImageBoundDb = -100.0;

/** One tone of a run that starts at 1 kHz: no image above -100 dB re the tone; the 1 kHz
    tone, whose level it keeps in level1k, with THD+N at -100 dB or below; every later
    tone within 0.1 dB of that level. */
inline void expectCleanConvertedTone(const ToneFigures& f, double hz, double& level1k)
{
    EXPECT_LE(f.largestSpurDb, convertedImageBoundDb);
    if (hz == 1000.0)
    {
        level1k = f.levelDb;
        EXPECT_LE(f.thdnDb, -100.0);
    }
    else
        EXPECT_NEAR(f.levelDb, level1k, 0.1);
}
} // namespace qvtest
