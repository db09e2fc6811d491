// Plug-in instances' cue blocks read by the engine's own music-cue sender, run as its
// probe program in the same private ring folder: the sender follows the newest enabled
// block, encodes it, and lets go when that block is switched off or its instance goes.

#include "processor/PluginProcessor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace
{
/** The probe program with its standard output read line by line on a thread. */
class SenderProbe
{
public:
    SenderProbe()
    {
        // Index 0 is the end to read from, index 1 the end to write to. O_CLOEXEC closes these
        // descriptors in the child at exec, while the copies dup2 makes on 0 and 1 stay open.
        // Otherwise the child would hold the write end of its own input and never see it end.
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        // The child only calls dup2, execl and _exit, which are allowed after a fork in a threaded
        // process. If the program cannot be started it exits with 127, its output ends, and the
        // waits for events run into their limits.
        pid = ::fork();
        if (pid == 0)
        {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl(QV_CUE_PROBE, QV_CUE_PROBE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input = toChild[1];
        output = fromChild[0];
        // Started last, because the thread reads from output.
        reader = std::thread([this] { readLines(); });
    }

    ~SenderProbe()
    {
        // The order matters: the probe is told to quit and its input closed, then it is reaped.
        // Its exit ends the output pipe, which lets the reader return from read and be joined.
        // Only then is the descriptor it was using closed.
        command("quit");
        ::close(input);
        int status = 0;
        ::waitpid(pid, &status, 0);
        reader.join();
        ::close(output);
    }

    // The joined string is a temporary that lives until write has returned.
    void command(const std::string& text) { (void) ::write(input, (text + "\n").data(), text.size() + 1); }

    /** Waits until an event matches; returns it (or null after the limit). */
    nlohmann::json waitFor(const std::function<bool(const nlohmann::json&)>& match, size_t from = 0, int limitMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            {
                // Held only for the search, so the reader can add events during the sleep. The
                // match function runs under this lock and must not call count or dump, which take
                // the same mutex.
                const std::lock_guard<std::mutex> lock(mutex);
                // Each pass starts again at from, so an event that arrived before the call also
                // matches. Pass an earlier count() to look at newer events only.
                for (size_t i = from; i < events.size(); ++i)
                    if (match(events[i]))
                        return events[i];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Becomes a JSON null, which the tests check with is_null.
        return nullptr;
    }

    std::string dump(size_t from)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].is_object())
            {
                // Works on a copy, so the stored event keeps its packet while the text stays
                // short.
                auto e = events[i];
                e.erase("packet");
                text += e.dump() + "\n";
            }
        return text;
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }

private:
    // A read may end in the middle of a line, so the rest waits in pending: after "A\nB" the event
    // A is stored and "B" stays until its newline comes. The loop ends when the probe closes its
    // output.
    void readLines()
    {
        std::string pending;
        char chunk[65536];
        for (;;)
        {
            const ssize_t got = ::read(output, chunk, sizeof chunk);
            if (got <= 0)
                return;
            pending.append(chunk, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            {
                // With exceptions off, a line that is not JSON becomes a discarded value. A throw
                // on this thread would end the whole test program.
                auto event = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
                const std::lock_guard<std::mutex> lock(mutex);
                events.push_back(std::move(event));
            }
        }
    }

    pid_t pid = -1;
    int input = -1, output = -1;
    // Assigned in the constructor body, when the mutex and the events declared below already
    // exist.
    std::thread reader;
    std::mutex mutex;
    std::vector<nlohmann::json> events;
};

/** A plug-in instance fed by a thread in real time with a sine and its own tempo. */
struct Instance
{
    std::unique_ptr<QuorvinPluginAudioProcessor> p = std::make_unique<QuorvinPluginAudioProcessor>();
    std::atomic<bool> running { true };
    std::thread audio;

    explicit Instance(double bpm)
    {
        // prepareToPlay does not store the rate and block size in JUCE's base class, so they are
        // set first, as a host would.
        p->setRateAndBufferSizeDetails(48000.0, 480);
        p->prepareToPlay(48000.0, 480);
        audio = std::thread([this, bpm] {
            struct Head : juce::AudioPlayHead
            {
                juce::AudioPlayHead::PositionInfo info;
                juce::Optional<PositionInfo> getPosition() const override { return info; }
            } head;
            // The play head lives on this thread's stack, so it is taken away again before the
            // thread ends.
            p->setPlayHead(&head);
            juce::AudioBuffer<float> buffer(2, 480);
            juce::MidiBuffer midi;
            int64_t position = 0;
            auto next = std::chrono::steady_clock::now();
            while (running.load())
            {
                for (int i = 0; i < 480; ++i)
                {
                    const float s = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(position + i) / 48000.0));
                    buffer.setSample(0, i, s);
                    buffer.setSample(1, i, s);
                }
                head.info.setTimeInSamples(position);
                head.info.setIsPlaying(true);
                head.info.setBpm(bpm);
                p->processBlock(buffer, midi);
                position += 480;
                // 480 frames at 48000 Hz last 10 ms. Adding to the planned time instead of the
                // current one keeps the average rate right even when a block runs late.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
            p->setPlayHead(nullptr);
        });
    }

    ~Instance()
    {
        // The thread uses the processor, so it has to be stopped and joined before the members are
        // destroyed.
        running.store(false);
        audio.join();
    }
};

// The event kind is tested first, because message is read only from send events. The tempo is
// compared exactly, which works for whole numbers such as 90 and 150.
bool isTimingWithTempo(const nlohmann::json& e, double bpm)
{
    return e.is_object() && e.value("event", "") == "send" && e["message"].value("type", "") == "cue_timing"
           && e["message"].value("bpm", 0.0) == bpm && e.value("packet", std::string()).size() > 2 * 28;
}
} // namespace

TEST(CueToSender, TheSenderFollowsTheNewestEnabledInstance)
{
    SenderProbe probe;
    ASSERT_FALSE(probe.waitFor([](const nlohmann::json& e) { return e.value("event", "") == "ready"; }).is_null());

    // Different tempos tell the two instances apart in what the sender sends.
    auto first = std::make_unique<Instance>(90.0);
    Instance second(150.0);

    first->p->cueTap.setEnabled(true);
    ASSERT_FALSE(probe.waitFor([](const nlohmann::json& e) { return isTimingWithTempo(e, 90.0); }).is_null())
        << "the first instance's cue is sent";

    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // a later enable stamp
    second.p->cueTap.setEnabled(true);
    size_t mark = probe.count();
    ASSERT_FALSE(probe.waitFor([](const nlohmann::json& e) { return isTimingWithTempo(e, 150.0); }, mark).is_null())
        << "the newer enabled instance takes over";

    // Switching the newer one off, then unloading it, hands the cue back to the first.
    second.p->cueTap.setEnabled(false);
    // Timing events at 90 are already stored from the first phase, so without the mark the wait
    // would succeed at once on an old one.
    mark = probe.count();
    ASSERT_FALSE(probe.waitFor([](const nlohmann::json& e) { return isTimingWithTempo(e, 90.0); }, mark).is_null());

    // Unloading the followed instance ends its stream.
    const auto file = first->p->cueTap.cueFile;
    // Taken before the unload, because the closing status may arrive while the instance is still
    // being destroyed.
    mark = probe.count();
    first.reset();
    EXPECT_FALSE(file.exists());
    // A status without a streaming field counts as still streaming, so only an explicit false
    // matches. If none comes within 5 s, the failure message shows the last 3000 characters of the
    // event log.
    EXPECT_FALSE(probe.waitFor([](const nlohmann::json& e) {
                          return e.value("event", "") == "send" && e["message"].value("type", "") == "cue_status"
                                 && e["message"].value("streaming", true) == false;
                      }, mark, 5000).is_null()) << [&] { auto t = probe.dump(0); return t.substr(t.size() > 3000 ? t.size() - 3000 : 0); }();
}
