// The WebRTC tests run inside a network namespace of their own (entered before any thread
// exists), so that every candidate and packet stays between this process and the aiortc peer.
// Without one every test skips, and under CI, where every test must run, the program fails.

#include "TestRun.h"
#include "WebRtcHarness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing)
    {
        std::string reason;
        if (!qvtest::enterPrivateNetwork(reason))
            std::fprintf(stderr, "WebRTC tests cannot run: %s\n", reason.c_str());
    }
    testing::InitGoogleTest(&argc, argv);
    return qvtest::runTests();
}
