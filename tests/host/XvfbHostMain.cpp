// The main of the test programs that host the bundle through the binary interface only,
// with windows of their own: X made thread-safe and tolerant of the harmless errors a bare
// server raises, as a host's toolkit makes it, and a private X server for the whole run.

#include "TestRun.h"
#include "Vst3EditorHost.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <cstdio>

extern "C" int XInitThreads();

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    XInitThreads();
    qvtest::tolerateXErrors();
    qvtest::XvfbSession xvfb;
    if (! xvfb.isRunning())
    {
        std::fprintf(stderr, "no X server could be started\n");
        return 1;
    }
    return qvtest::runTests();
}
