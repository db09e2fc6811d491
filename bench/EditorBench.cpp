// editor: what the plug-in's editor costs while it is open, page by page. For each
// page it prints the message thread's CPU time per second as a share of one core,
// the time of one paint of the whole window, and the area repainted per timer tick;
// next to each, the same figure for a baseline measured in the same run (the message
// thread with a plain window of the same size and a timer at the same rate; one fill of
// that window; the whole window per tick) and the ratio to it.
//
// The program runs under its own Xvfb in a private network namespace (it re-executes
// itself there), with a stand-in engine on port 8080 that answers the status, pairing
// payload and pending-request routes, so the Connect page shows its QR code and an
// approval card as with a real engine. A last row times closing the editor while the
// Remote Session page polls, against stand-ins that never answer or trickle, beside a
// healthy one.
//
//   editor [--seconds=N]

#include "HostAudio.h"
#include "RepaintMeter.h"
#include "StandInHttpServer.h"
#include "XvfbSession.h"

#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

clockid_t messageThreadClock {};

/** What the editor is shown of the engine: connected, whatever the real manager does. */
EngineLifecycleManager::Snapshot connectedEngine()
{
    EngineLifecycleManager::Snapshot s;
    s.state = static_cast<int32_t>(EngineLifecycleManager::State::Connected);
    s.stateText = EngineLifecycleManager::stateText(s.state);
    return s;
}

/** User and system CPU time of the message thread so far, in seconds. */
double messageThreadCpuSeconds()
{
    timespec t {};
    ::clock_gettime(messageThreadClock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/** Lets the message loop run for seconds and returns the message thread's CPU share. */
double cpuShareWhileRunning(double seconds)
{
    const double cpu0 = messageThreadCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (messageThreadCpuSeconds() - cpu0) / wall;
}

/** Runs fn on the message thread and waits for it. */
void onMessageThread(const std::function<void()>& fn)
{
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(
        [](void* data) -> void* {
            (*static_cast<const std::function<void()>*>(data))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&fn));
}

/** The baseline window: one fill, and a timer at the editor's rate that does nothing. */
class Baseline : public juce::Component, private juce::Timer
{
public:
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkgrey); }
    void start() { startTimer(QuorvinPluginAudioProcessorEditor::timerIntervalMs); }

private:
    void timerCallback() override {}
};

double paintMs(juce::Component& c, int rounds)
{
    c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i)
        c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / rounds;
}

std::string standInReply(const std::string& request)
{
    const auto line = request.substr(0, request.find("\r\n"));
    std::string body = "{}";
    if (line.find(" /api/v1/status ") != std::string::npos)
        body = R"({"app":"Quorvin","desktopName":"Bench Studio","desktopId":"bench","port":8080,"serverPort":8080})";
    else if (line.find(" /api/v1/pairing-payload ") != std::string::npos)
        body = R"({"qrPayload":"{\"desktopId\":\"bench\",\"desktopName\":\"Bench Studio\",\"hosts\":[\"192.168.1.20\"],\"port\":8080,\"token\":\"0123456789abcdef0123456789abcdef\",\"v\":1}","desktopName":"Bench Studio","networkCandidates":[{"label":"Wi-Fi","host":"192.168.1.20"},{"label":"USB Cable","host":"172.20.10.2"}],"port":8080})";
    else if (line.find(" /api/v2/pairing/requests/pending ") != std::string::npos)
    {
        // Counts down like the engine's, once a second.
        static const auto filed = Clock::now();
        const auto left = 120 - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - filed).count() % 120;
        body = R"({"ok":true,"requests":[{"requestId":"r1","deviceName":"Pixel 8","sourceAddress":"192.168.1.30","connectionMethod":"qr","expiresInSeconds":)"
               + std::to_string(left) + "}]}";
    }
    return qvtest::StandInHttpServer::reply(200, body);
}

struct PageCase
{
    const char* name;
    int tab;
};

void runBench(double seconds)
{
    qvtest::StandInHttpServer engine(8080, [](int fd, const std::string& request, qvtest::StandInHttpServer&) {
        qvtest::StandInHttpServer::sendAll(fd, standInReply(request));
    });

    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    Baseline baseline;
    onMessageThread([&] {
        processor = std::make_unique<QuorvinPluginAudioProcessor>();
        processor->appearanceMode = AppearanceMode::Light;
        baseline.setSize(1120, 700);
        baseline.addToDesktop(0);
        baseline.setVisible(true);
        baseline.start();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double baselineCpu = cpuShareWhileRunning(seconds);
    onMessageThread([&] { baseline.removeFromDesktop(); });

    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    qvtest::RepaintMeter meter;
    onMessageThread([&] {
        editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
        editor->lifecycleSource = connectedEngine;
        editor->addToDesktop(0);
        editor->setVisible(true);
        meter.attach(*editor);
    });

    // Wait (bounded) until the Connect page shows the code and the approval card.
    for (int i = 0; i < 200; ++i)
    {
        bool ready = false;
        onMessageThread([&] { ready = editor->connectTab.qrImage.isValid() && editor->connectTab.pendingRequestId.isNotEmpty(); });
        if (ready)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    double baselinePaint = 0.0;
    double windowArea = 0.0;
    onMessageThread([&] {
        baseline.setSize(editor->getWidth(), editor->getHeight());
        baselinePaint = paintMs(baseline, 20);
        windowArea = static_cast<double>(editor->getWidth()) * editor->getHeight();
        std::printf("editor %dx%d, %.1f s per page, timer every %d ms\n", editor->getWidth(), editor->getHeight(), seconds,
                    QuorvinPluginAudioProcessorEditor::timerIntervalMs);
    });
    std::printf("baseline: message thread with a plain window and a %d ms timer %.3f%% of a core; one fill of the window %.3f ms; the window %.0f px\n\n",
                QuorvinPluginAudioProcessorEditor::timerIntervalMs, baselineCpu * 100.0, baselinePaint, windowArea);
    std::printf("%-10s %10s %8s %11s %8s %14s %10s\n", "page", "cpu/s", "ratio", "paint ms", "ratio", "px per tick", "of window");

    // One row: the shown page's CPU over the run, one paint of the whole window and the area
    // repainted per timer tick.
    const auto measureRow = [&](const char* name, const char* note) {
        int ticks0 = 0;
        onMessageThread([&] {
            meter.area = 0.0;
            ticks0 = editor->timerTicks;
        });
        const double cpu = cpuShareWhileRunning(seconds);
        double perTick = 0.0;
        double paint = 0.0;
        onMessageThread([&] {
            perTick = meter.area / std::max(editor->timerTicks - ticks0, 1);
            paint = paintMs(*editor, 20);
        });
        std::printf("%-10s %9.3f%% %7.1fx %11.3f %7.1fx %14.0f %9.2f%%%s\n", name, cpu * 100.0, baselineCpu > 0 ? cpu / baselineCpu : 0.0,
                    paint, paint / baselinePaint, perTick, 100.0 * perTick / windowArea, note);
    };

    const PageCase pages[] = { { "connect", 0 }, { "takes", 1 }, { "livemic", 2 }, { "settings", 3 }, { "remote", 4 } };
    for (const auto& page : pages)
    {
        onMessageThread([&] { editor->selectTab(page.tab); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        measureRow(page.name, "");
    }

    // The Takes page with 1000 and with 5000 takes listed and one playing in the preview,
    // the host pulling audio in real time.
    const auto folder = juce::File::createTempFile("editor-bench-takes");
    folder.createDirectory();
    const auto wav = folder.getChildFile("take.wav");
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(wav.createOutputStream().release(), 48000.0, 1, 16, {}, 0));
        juce::AudioBuffer<float> buffer(1, 48000 * 30);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(0, i, 0.5f * std::sin(static_cast<float>(i) * 0.0576f) * std::abs(std::sin(static_cast<float>(i) * 0.00005f)));
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
    }
    onMessageThread([&] { processor->takeLibrary.stopThread(2000); });
    for (const int count : { 1000, 5000 })
    {
        std::vector<Take> list;
        for (int i = 0; i < count; ++i)
        {
            Take t;
            t.takeId = "take-" + juce::String(i);
            t.title = "Take " + juce::String(count - i);
            t.audioFile = wav;
            t.sampleRate = 48000;
            t.bitDepth = 16;
            t.channels = 1;
            t.durationMs = 30000;
            t.createdAtMs = juce::Time::currentTimeMillis() - i * 60000LL;
            list.push_back(t);
        }
        {
            std::lock_guard lock(processor->takeLibrary.lock);
            processor->takeLibrary.takes = list;
        }
        HostAudio audio(*processor);
        onMessageThread([&] {
            processor->loadTake(list[10]);
            editor->selectTab(1);
            editor->playPreview();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const auto note = "   (" + std::to_string(count) + " takes, one playing)";
        measureRow("takes-play", note.c_str());
        onMessageThread([&] { editor->stopPreview(); });
    }
    folder.deleteRecursively();

    onMessageThread([&] {
        meter.detach();
        delete editor;
        processor.reset();
    });
}

/** Opens an editor on the Remote Session page against whatever listens on port 8080, lets
    it poll until the page's status request has reached the engine, closes it and returns
    how long the close took on the message thread (ms). */
double closeAfterRemotePoll(QuorvinPluginAudioProcessor& processor, qvtest::StandInHttpServer& engine)
{
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    const auto polled = [&] {
        for (const auto& r : engine.requests())
            if (r.rfind("GET /api/v1/remote/status ", 0) == 0)
                return true;
        return false;
    };
    const auto before = engine.requests().size();
    onMessageThread([&] {
        editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor.createEditorIfNeeded());
        editor->lifecycleSource = connectedEngine;
        editor->addToDesktop(0);
        editor->setVisible(true);
        editor->selectTab(4);
    });
    for (int i = 0; i < 400 && (engine.requests().size() <= before || ! polled()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One more poll period, so the page's next poll and the editor's checks are under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    double ms = 0.0;
    onMessageThread([&] {
        const auto t0 = Clock::now();
        delete editor;
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
    return ms;
}

/** The close row: closing the editor against an engine that accepts and never answers, and
    against one that trickles its reply, beside closing it against a healthy engine. */
void closeRow()
{
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto closeTimes = [&](qvtest::StandInHttpServer::Behaviour behaviour) {
        qvtest::StandInHttpServer engine(8080, std::move(behaviour));
        std::unique_ptr<QuorvinPluginAudioProcessor> processor;
        onMessageThread([&] { processor = std::make_unique<QuorvinPluginAudioProcessor>(); });
        std::vector<double> times;
        for (int i = 0; i < 3; ++i)
            times.push_back(closeAfterRemotePoll(*processor, engine));
        onMessageThread([&] { processor.reset(); });
        return median(times);
    };
    const double healthy = closeTimes([](int fd, const std::string& request, qvtest::StandInHttpServer&) {
        qvtest::StandInHttpServer::sendAll(fd, standInReply(request));
    });
    const double silent = closeTimes(qvtest::StandInHttpServer::hang());
    const double trickling = closeTimes(qvtest::StandInHttpServer::trickle(20));
    std::printf("\n%-10s %12s %12s %8s %12s %8s\n", "close", "healthy ms", "silent ms", "ratio", "trickle ms", "ratio");
    std::printf("%-10s %12.1f %12.1f %7.1fx %12.1f %7.1fx   (Remote Session page polling; median of 3)\n", "editor", healthy, silent,
                healthy > 0 ? silent / healthy : 0.0, trickling, healthy > 0 ? trickling / healthy : 0.0);
}

class BenchApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "QuorvinEditorBench"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String& commandLine) override
    {
        double seconds = 3.0;
        for (const auto& arg : juce::StringArray::fromTokens(commandLine, true))
            if (arg.startsWith("--seconds="))
                seconds = std::max(0.5, arg.fromFirstOccurrenceOf("=", false, false).getDoubleValue());
        ::pthread_getcpuclockid(::pthread_self(), &messageThreadClock);
        runner = std::thread([seconds] {
            runBench(seconds);
            closeRow();
            juce::MessageManager::callAsync([] { juce::JUCEApplicationBase::quit(); });
        });
    }

    void shutdown() override
    {
        if (runner.joinable())
            runner.join();
    }
    void systemRequestedQuit() override {}
    void anotherInstanceStarted(const juce::String&) override {}

private:
    std::thread runner;
};

juce::JUCEApplicationBase* createBenchApplication()
{
    return new BenchApplication();
}
} // namespace

int main(int argc, char** argv)
{
    // A private network namespace: the stand-in engine takes port 8080 there only.
    if (std::getenv("QV_EDITOR_BENCH_INSIDE") == nullptr)
    {
        ::setenv("QV_EDITOR_BENCH_INSIDE", "1", 1);
        std::vector<char*> args { const_cast<char*>("unshare"), const_cast<char*>("--net"), const_cast<char*>("--"), const_cast<char*>("sh"),
                                  const_cast<char*>("-c"), const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"") };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", args.data());
        std::perror("unshare");
        return 1;
    }
    ::setenv("QUORVIN_APPEARANCE", "reduce-motion", 1);
    qvtest::XvfbSession xvfb;
    if (! xvfb.isRunning())
    {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    juce::JUCEApplicationBase::createInstance = &createBenchApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
