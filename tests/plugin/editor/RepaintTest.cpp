// What the editor repaints per timer tick, in a window on our own Xvfb, counted as
// bench/editor counts it (RepaintMeter): while a take plays, the playhead strip and the
// time readout and nothing else; on an idle page, nothing.

#include "GuiTestMain.h"
#include "MessageThreadWait.h"
#include "HostAudio.h"
#include "RepaintMeter.h"

#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using qvtest::onMessageThread;
using qvtest::waitOnMessageThread;

namespace
{
// Pages show at once instead of fading in, and the waveform needs no fade steps.
const bool motionReduced = [] { return ::setenv("QUORVIN_APPEARANCE", "reduce-motion", 1) == 0; }();

/** An editor in a window of its own, the engine lifecycle fixed at "Engine Unavailable"
    (nothing in the test changes what the pages show), a 20 s take listed and loaded. */
struct Window
{
    juce::TemporaryFile temp;
    juce::File folder = temp.getFile();
    juce::File wav = folder.getChildFile("take.wav");
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    qvtest::RepaintMeter meter;
    Take take;

    Window()
    {
        folder.createDirectory();
        {
            juce::WavAudioFormat format;
            std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(wav.createOutputStream().release(), 48000.0, 1, 16, {}, 0));
            juce::AudioBuffer<float> buffer(1, 48000 * 20);
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                buffer.setSample(0, i, 0.5f * std::sin(static_cast<float>(i) * 0.0576f) * std::abs(std::sin(static_cast<float>(i) * 0.0001f)));
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        }
        take.takeId = "t1";
        take.title = "Take 1";
        take.audioFile = wav;
        take.sampleRate = 48000;
        take.bitDepth = 16;
        take.channels = 1;
        take.durationMs = 20000;
        take.createdAtMs = juce::Time::currentTimeMillis();

        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            processor->takeLibrary.stopThread(2000); // the list is the test's own
            {
                std::lock_guard lock(processor->takeLibrary.lock);
                processor->takeLibrary.takes = { take };
            }
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
            editor->lifecycleSource = [] {
                EngineLifecycleManager::Snapshot s;
                s.state = static_cast<int32_t>(EngineLifecycleManager::State::Unavailable);
                s.stateText = EngineLifecycleManager::stateText(s.state);
                return s;
            };
            editor->retryRequester = [] {};
            editor->addToDesktop(0);
            editor->setVisible(true);
            meter.attach(*editor);
            processor->loadTake(take);
        });
        // The waveform has its audio and the window has drawn it once.
        EXPECT_TRUE(waitOnMessageThread([&] { return editor->takesTab.waveform.thumbnail.isFullyLoaded(); }));
        onMessageThread([&] { drawPending(); });
    }

    ~Window()
    {
        onMessageThread([&] {
            meter.detach();
            delete editor;
            processor.reset();
        });
        folder.deleteRecursively();
    }

    /** Draws every repaint asked for so far (message thread). */
    void drawPending()
    {
        if (auto* peer = editor->getPeer())
            peer->performAnyPendingRepaintsNow();
    }

    /** Area repainted while the editor's timer ticks more than `ticks` times and the Remote
        Session page applies at least `remoteAnswers` status results, all of it drawn; and
        the ticks counted. */
    std::pair<double, int> countOverTicks(int ticks, int remoteAnswers)
    {
        int ticks0 = 0;
        int answers0 = 0;
        onMessageThread([&] {
            drawPending();
            meter.area = 0.0;
            ticks0 = editor->timerTicks;
            answers0 = editor->remoteTab.statusAnswers;
        });
        EXPECT_TRUE(waitOnMessageThread([&] {
            return editor->timerTicks - ticks0 > ticks && editor->remoteTab.statusAnswers - answers0 >= remoteAnswers;
        }));
        double area = 0.0;
        int counted = 0;
        onMessageThread([&] {
            drawPending();
            area = meter.area;
            counted = editor->timerTicks - ticks0;
        });
        return { area, counted };
    }
};
} // namespace

TEST(EditorRepaint, PlayingTakeRepaintsThePlayheadStripAndTheReadoutOnly)
{
    Window w;
    HostAudio audio(*w.processor);
    onMessageThread([&] {
        w.editor->selectTab(1);
        w.editor->playPreview();
    });
    ASSERT_TRUE(waitOnMessageThread([&] { return w.editor->takesTab.waveform.playheadSeconds > 0.3; }));
    // What starting the take repaints once (the buttons, the panel's playing state) is drawn
    // over the first ticks; only the ticks after them are counted.
    w.countOverTicks(6, 0);

    double from = 0.0;
    int rendersBefore = 0;
    onMessageThread([&] {
        from = w.editor->takesTab.waveform.playheadSeconds;
        rendersBefore = w.editor->takesTab.waveform.imageRenders;
    });
    // Counted over timer ticks, not wall-clock time: a loaded machine ticks less often.
    const auto counted = w.countOverTicks(40, 0); // named, not bound: the lambda below uses both
    const double area = counted.first;
    const int ticks = counted.second;
    ASSERT_GT(ticks, 10);

    onMessageThread([&] {
        auto& tab = w.editor->takesTab;
        auto& view = tab.waveform;
        const double to = view.playheadSeconds;
        ASSERT_GT(to, from);
        // The bars were not drawn again: the ticks only copied the images.
        EXPECT_EQ(view.imageRenders, rendersBefore);

        // Each tick repaints at most the strip between two playhead places (the distance
        // moved, the 2 px line and a pixel of edge on each side, rounded out) and the
        // readout; together no more than the whole travel plus 8 px per tick of strip.
        const auto strip = view.playheadStrip(from, to);
        ASSERT_FALSE(strip.isEmpty());
        const double travel = strip.getWidth();
        const double stripHeight = strip.getHeight();
        const double readout = tab.timeArea.getIntersection(tab.getLocalBounds()).toDouble().getWidth()
                               * tab.timeArea.getIntersection(tab.getLocalBounds()).getHeight();
        const double bound = (travel + 8.0 * ticks) * stripHeight + readout * ticks;
        EXPECT_LE(area, bound) << ticks << " ticks";
        // Far below the whole view per tick, which is what a repaint of the view would give.
        EXPECT_LT(area, 0.25 * view.getWidth() * view.getHeight() * ticks);
        // And something did move.
        EXPECT_GT(area, 0.0);
    });
    onMessageThread([&] { w.editor->stopPreview(); });
}

TEST(EditorRepaint, PlayheadStripSpansWhatChanges)
{
    Window w;
    onMessageThread([&] {
        auto& view = w.editor->takesTab.waveform;
        const auto bars = WaveformComponent::barsFor(view.getWidth());
        const int waveHeight = view.getHeight() - std::min(view.getHeight(), 22);
        const auto xAt = [&](double seconds) { return bars.left + bars.span * static_cast<float>(seconds / 20.0); };

        struct Case
        {
            const char* name;
            double from, to;
            float left, right; // the changed pixels that the strip must hold
        };
        const Case cases[] = {
            { "starts", 0.0, 5.0, bars.left, xAt(5.0) + 1.0f },
            { "moves", 5.0, 5.5, xAt(5.0) - 1.0f, xAt(5.5) + 1.0f },
            { "stops", 5.5, 0.0, bars.left, xAt(5.5) + 1.0f },
            { "past the end", 19.0, 25.0, xAt(19.0) - 1.0f, bars.left + bars.span + 1.0f },
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            const auto strip = view.playheadStrip(c.from, c.to);
            EXPECT_LE(strip.getX(), static_cast<int>(std::floor(c.left)));
            EXPECT_GE(strip.getRight(), static_cast<int>(std::ceil(c.right)));
            // A few pixels of edge, never the whole view.
            EXPECT_LE(strip.getWidth(), static_cast<int>(std::ceil(c.right - c.left)) + 6);
            EXPECT_LE(strip.getY(), 8);
            EXPECT_GE(strip.getBottom(), waveHeight);
        }
        EXPECT_TRUE(view.playheadStrip(0.0, 0.0).isEmpty());
        EXPECT_TRUE(view.playheadStrip(3.0, 3.0).isEmpty());
        EXPECT_TRUE(view.playheadStrip(25.0, 30.0).isEmpty()); // both past the end: the same place

        // Nothing loaded: no playhead is drawn, so no move changes a pixel.
        view.take = {};
        EXPECT_TRUE(view.playheadStrip(0.0, 5.0).isEmpty());
    });
}

TEST(EditorRepaint, IdlePagesRepaintNothingPerTick)
{
    Window w;
    const char* const names[] = { "Connect", "Takes", "Live Mic", "Settings", "Remote Session" };
    for (int tab = 0; tab < 5; ++tab)
    {
        SCOPED_TRACE(names[tab]);
        onMessageThread([&] { w.editor->selectTab(tab); });
        // Every cadence runs (the once-a-second work every 30 ticks, the Live Mic poll every
        // 5, the Remote Session page's own poll while it shows) and its first answer is
        // shown; then a second round of each repaints nothing.
        const int remoteAnswers = tab == 4 ? 1 : 0;
        w.countOverTicks(30, remoteAnswers);
        const auto [area, ticks] = w.countOverTicks(30, remoteAnswers);
        EXPECT_EQ(area, 0.0) << ticks << " ticks";
    }
}
