#pragma once

// How the programs of our raw VST3 host that open editors run: gtest, a private X server
// of their own (Xvfb with the given screen), X errors counted rather than fatal, and the
// verdict of TestRun.

namespace qvtest
{
/** The program's exit code; call from main. */
int runRawHostTests(int argc, char** argv, const char* screen = "1920x1200x24");
} // namespace qvtest
