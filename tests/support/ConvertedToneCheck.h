#pragma once

// The bar a tone passed through the rate conversion clears, shared by the tests that play
// takes at a rate other than the host's.

#include "ToneAnalysis.h"

#include <gtest/gtest.h>

namespace qvtest
{
/** The largest image the variable converter (zita's VResampler, which interpolates between
    its filter's phases) may leave beside a tone of hz: below -100 dB up to 18 kHz; a tone at
    20 kHz leaves one near -95 dB whatever the filter's length (the fixed converter stays
    below -100 dB there too). */
inline double variableConverterImageBoundDb(double hz)
{
    return hz > 18000.0 ? -93.0 : -100.0;
}

/** One tone of a run that starts at 1 kHz: no image above -100 dB re the tone; the 1 kHz
    tone, whose level it keeps in level1k, with THD+N at -100 dB or below; every later
    tone within 0.1 dB of that level. */
inline void expectCleanConvertedTone(const ToneFigures& f, double hz, double& level1k)
{
    EXPECT_LE(f.largestSpurDb, -100.0);
    if (hz == 1000.0)
    {
        level1k = f.levelDb;
        EXPECT_LE(f.thdnDb, -100.0);
    }
    else
        EXPECT_NEAR(f.levelDb, level1k, 0.1);
}
} // namespace qvtest
