/*
 * Connects to the aiortc peer, freezes it mid-session and prints the connection state once a
 * second, so the reaction to a silent peer can be read from the output.
 */
#include "WebRtcFixture.h"

#include <cstdio>

using namespace qvtest;
using qv::webrtc::State;

TEST_F(WebRtcTest, Explore)
{
    auto cfg = Link::stunConfig();
    cfg.disconnectedAfter = std::chrono::milliseconds(1500);
    cfg.failedAfter = std::chrono::milliseconds(60000);
    auto link = Link::make(cfg, true);
    auto t0 = std::chrono::steady_clock::now();
    auto answer = connect(link);
    std::printf("OFFER\n%s\nANSWER\n%s\n", link.offer().c_str(), answer.c_str());
    std::printf("connected after %lld ms\n", (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now()-t0).count());
    EXPECT_TRUE(link.control->sendText("hello"));
    // Proves the channel delivers before the freeze; a time-out throws and ends the test here.
    peer->takeEvent("message");
    peer->pause();
    t0 = std::chrono::steady_clock::now();
    // The peer is stopped and cannot read this, so success does not mean delivery.
    EXPECT_TRUE(link.control->sendText("hello2"));
    // Seventy one-second polls outlast the 60000 ms failedAfter by about ten seconds.
    for (int i = 0; i < 70; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto st = link.recorder->states();
        std::printf("%d s: %s\n", i+1, qv::webrtc::toString(st.back()));
        if (st.back() == State::Failed) break;
    }
    peer->resume();
}
