/*
 * Start-up for the test programs that open editors, ending in the run's exit code.
 */
#include "RawHostMain.h"

#include "TestRun.h"
#include "Vst3EditorHost.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <cstdio>

extern "C" int XInitThreads();

namespace qvtest
{
int runRawHostTests(int argc, char** argv, const char* screen)
{
    testing::InitGoogleTest(&argc, argv);
    // XInitThreads has to come before any other Xlib call in the process.
    XInitThreads();
    tolerateXErrors();
    XvfbSession xvfb(screen);
    if (! xvfb.isRunning())
    {
        std::fprintf(stderr, "no X server could be started\n");
        return 1;
    }
    return runTests();
}
} // namespace qvtest
