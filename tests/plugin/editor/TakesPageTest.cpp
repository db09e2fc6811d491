// The Takes page and the waveform view in-process, under our own Xvfb: the texts and
// geometry rules, the page's states and enablement, the debounced load, Play and Stop of
// the preview, the drag of the WAV file and Reveal, and the waveform's states.

#include "GuiTestMain.h"
#include "MessageThreadWait.h"
#include "PictureFolder.h"
#include "WavFixture.h"

#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "editor/TakesTab.h"
#include "editor/WaveformComponent.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;
using qvtest::waitOnMessageThread;

namespace
{
/** A folder of its own for each test's WAV files. */
struct Folder
{
    // temp supplies a unique path and must be declared before dir, which is initialised from it.
    // The destructor's body empties and removes the folder before temp itself is destroyed.
    juce::TemporaryFile temp;
    juce::File dir = temp.getFile();
    Folder() { dir.createDirectory(); }
    ~Folder() { dir.deleteRecursively(); }

    /** A 48 kHz 16-bit WAV of a sine (amplitude 0 gives silence). */
    juce::File wav(const juce::String& name, double seconds, float amplitude, int channels = 1, bool phrased = false) const
    {
        // Use each name once per folder: a JUCE output stream on an existing file continues at its
        // end instead of replacing it.
        auto file = dir.getChildFile(name);
        juce::WavAudioFormat format;
        auto stream = file.createOutputStream();
        // The writer takes over the stream. It is destroyed as this function returns, which
        // completes the WAV header, so the caller gets a finished file.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(stream.release(), 48000.0, static_cast<unsigned>(channels), 16, {}, 0));
        const int frames = static_cast<int>(seconds * 48000.0);
        juce::AudioBuffer<float> buffer(channels, frames);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
            {
                // The phrased level is zero every 2.5 s and peaks halfway between, at 1.25 s, 3.75
                // s and so on; a 12 s take holds almost five swells.
                const double t = i / 48000.0;
                // A phrased take swells and fades like a sung line; the others hold one level.
                const double level = phrased ? std::pow(std::abs(std::sin(juce::MathConstants<double>::pi * t / 2.5)), 1.5) : 1.0;
                buffer.setSample(c, i, static_cast<float>(amplitude * level * std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * t)));
            }
        writer->writeFromAudioSampleBuffer(buffer, 0, frames);
        return file;
    }
};

/** Counts the openings of the files in a folder (inotify) from its construction on. */
class OpenWatch
{
public:
    // Non-blocking, so that the read loop in count ends when no event is waiting instead of
    // hanging the test.
    explicit OpenWatch(const juce::File& folder) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(fd, 0);
        EXPECT_GE(::inotify_add_watch(fd, folder.getFullPathName().toRawUTF8(), IN_OPEN), 0);
    }
    ~OpenWatch() { ::close(fd); }
    // A copy would close the same descriptor a second time.
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    /** How often name has been opened so far. */
    int count(const std::string& name)
    {
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;)
            for (ssize_t at = 0; at < n;)
            {
                // One read can return several events of different lengths: each is a fixed header
                // followed by len bytes of padded name, and the next one starts right after.
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event on the watched folder itself carries no name and is left out.
                if (event->len > 0)
                    ++opens[event->name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        // A file that was not opened has no entry yet and yields 0.
        return opens[name];
    }

private:
    const int fd;
    // Reading removes events from the queue, so the totals are kept here across calls and for all
    // names, not just the one asked about.
    std::map<std::string, int> opens;
};

// The audio file is not looked at: duration, rate and channels are what the caller or the defaults
// say, even where the WAV differs.
Take takeFor(const juce::String& id, const juce::File& audio, int64_t durationMs = 2000)
{
    Take t;
    t.takeId = id;
    t.title = "Take " + id;
    t.audioFile = audio;
    t.sampleRate = 48000;
    t.bitDepth = 16;
    t.channels = 1;
    t.durationMs = durationMs;
    // JUCE counts months from 0, so this is 7 March 2025, 09:05 local time.
    t.createdAtMs = juce::Time(2025, 2, 7, 9, 5).toMilliseconds();
    t.transferMethod = "wifi";
    return t;
}

// A processor with its editor open on the Takes page, and recorders in place of the file manager
// and the external drag. The recorders capture this, so a Page must stay where it was built.
struct Page
{
    std::unique_ptr<QuorvinPluginAudioProcessor> processor;
    // Owned by the Page as a raw pointer and deleted by its destructor, ahead of the processor it
    // belongs to.
    QuorvinPluginAudioProcessorEditor* editor = nullptr;
    std::vector<juce::File> revealed;
    std::vector<juce::StringArray> dragged;
    std::vector<bool> dragMoves;

    Page()
    {
        onMessageThread([&] {
            processor = std::make_unique<QuorvinPluginAudioProcessor>();
            processor->takeLibrary.stopThread(2000); // the list is the test's own
            editor = dynamic_cast<QuorvinPluginAudioProcessorEditor*>(processor->createEditorIfNeeded());
            editor->revealInFileManager = [this](const juce::File& f) { revealed.push_back(f); };
            // Records the offer instead of starting a real drag, which would need a window system
            // partner to drop on.
            editor->takesTab.startExternalDrag = [this](const juce::StringArray& files, bool canMove, juce::Component*) {
                dragged.push_back(files);
                dragMoves.push_back(canMove);
            };
            editor->selectTab(1);
        });
    }

    ~Page()
    {
        onMessageThread([&] {
            delete editor;
            processor.reset();
        });
    }

    // Gives direct access to the live component, so use it inside onMessageThread.
    TakesTab& tab() { return editor->takesTab; }

    /** Publishes a take list as the library's scanner does and lets the editor sync. */
    void publish(std::vector<Take> list, const juce::File& folder = {})
    {
        onMessageThread([&] {
            {
                // The lock covers just the exchange of list and folder and is released before the
                // editor syncs.
                std::lock_guard lock(processor->takeLibrary.lock);
                processor->takeLibrary.takes = std::move(list);
                // The default argument is an empty File and leaves the library's directory as it
                // was.
                if (folder != juce::File())
                    processor->takeLibrary.directory = folder;
            }
            // Syncing here makes the new list visible when publish returns, without waiting for a
            // timer tick.
            editor->syncTakesState();
        });
    }

    void load(const Take& take)
    {
        // Goes straight to the processor and so skips the list selection and its debounce.
        onMessageThread([&] { processor->loadTake(take); });
    }
};
} // namespace

TEST(TakesPageText, TimesRatesAndRoutes)
{
    struct TimeCase
    {
        double seconds;
        bool tenths;
        const char* text;
    };
    // Times are cut off, not rounded: 59.99 stays at 0:59 and 61.25 shows 1:01.2. Negative times
    // count as zero, and minutes are not padded.
    for (const auto& c : { TimeCase { 0, true, "0:00.0" }, TimeCase { 59.99, false, "0:59" }, TimeCase { 61.25, true, "1:01.2" },
                           TimeCase { -3, false, "0:00" }, TimeCase { 600, false, "10:00" }, TimeCase { 187, false, "3:07" },
                           TimeCase { 65.5, true, "1:05.5" } })
        EXPECT_EQ(TakesTab::formatTime(c.seconds, c.tenths), c.text) << c.seconds;

    // A rate of 0 means unknown. The decimal appears only where it is needed: 44100 / 1000 gives
    // 44.1, but 48000 gives plain 48.
    EXPECT_EQ(TakesTab::rateLabel(0), "-");
    EXPECT_EQ(TakesTab::rateLabel(48000), "48 kHz");
    EXPECT_EQ(TakesTab::rateLabel(44100), "44.1 kHz");

    struct RouteCase
    {
        const char* method;
        const char* label;
    };
    // USB and Wi-Fi are recognised in several spellings, while remote_p2p must match in exact
    // case. An empty method means a local take, and an unknown one is shown as it is.
    for (const auto& c : { RouteCase { "remote_p2p", "Remote Session" }, RouteCase { "USB-C", "USB" }, RouteCase { "WiFi", "Wi-Fi" },
                           RouteCase { "wlan0", "Wi-Fi" }, RouteCase { "", "Local" }, RouteCase { "bluetooth", "bluetooth" },
                           RouteCase { "Remote_P2P", "Remote_P2P" } })
    {
        Take t;
        t.transferMethod = c.method;
        EXPECT_EQ(TakesTab::transferLabel(t), c.label) << c.method;
    }
}

TEST(WaveformGeometry, BarsTicksAndShaping)
{
    // The bars are centred in the view: (428 - 398) / 2 = 15 pixels remain on each side.
    const auto bars = WaveformComponent::barsFor(428);
    EXPECT_EQ(bars.count, 100);
    EXPECT_FLOAT_EQ(bars.span, 398.0f);
    EXPECT_FLOAT_EQ(bars.left, 15.0f);
    // Even a view without width gets one bar, so the count does not reach 0.
    EXPECT_EQ(WaveformComponent::barsFor(0).count, 1);

    // The step follows the room per tick: 10 s over 398 pixels in steps of 2 s puts ticks about 80
    // pixels apart, and 1.5 s in steps of 0.5 s about 133. Three hours in steps of 600 s give 18
    // intervals of about 22 pixels.
    EXPECT_DOUBLE_EQ(WaveformComponent::tickStep(10.0, 398.0f), 2.0);
    EXPECT_DOUBLE_EQ(WaveformComponent::tickStep(1.5, 398.0f), 0.5);
    EXPECT_DOUBLE_EQ(WaveformComponent::tickStep(3 * 3600.0, 398.0f), 600.0);
    for (const auto& [t, label] : { std::pair { 0.0, "0:00" }, { 0.5, "0:00.5" }, { 65.0, "1:05" }, { 1.5, "0:01.5" }, { 600.0, "10:00" } })
        EXPECT_EQ(WaveformComponent::tickLabel(t), label) << t;

    // The loudest slice reaches full height once it peaks at 0.125; quieter takes get at most x8.
    EXPECT_FLOAT_EQ(WaveformComponent::shapePeaks({ 0.125f })[0], 1.0f);
    // 0.05 * 8 = 0.4, and the exponent 0.8 then lifts it to about 0.48.
    EXPECT_NEAR(WaveformComponent::shapePeaks({ 0.05f })[0], std::pow(0.4f, 0.8f), 1e-6);
    // Peaks this low are taken as silence and stay flat, where the gain alone would have drawn
    // background noise as bars.
    for (const float v : WaveformComponent::shapePeaks({ 0.01f, 0.0117f, 0.005f }))
        EXPECT_EQ(v, 0.0f);
    // Smoothing spares the ends.
    const auto smooth = WaveformComponent::shapePeaks({ 1.0f, 0.0f, 1.0f });
    // The middle value starts at 0 and gets 0.4 from its two neighbours; the first and last keep
    // their own value, having a neighbour on one side only.
    EXPECT_FLOAT_EQ(smooth[0], 1.0f);
    EXPECT_FLOAT_EQ(smooth[1], 0.4f);
    EXPECT_FLOAT_EQ(smooth[2], 1.0f);
}

TEST(TakesPage, LayoutFollowsTheWidth)
{
    Page p;
    onMessageThread([&] {
        auto& tab = p.tab();
        // The widths fit a third of the page held between 360 and 480: 1200 / 3 = 400, 1079 is
        // just too narrow for more than 360, and 3000 stops at 480.
        for (const auto& [width, list] : { std::pair { 1200, 400 }, { 1079, 360 }, { 3000, 480 } })
        {
            tab.setSize(width, 640);
            EXPECT_EQ(tab.listPanel.getWidth(), list) << width;
        }
        // Reveal File keeps its text with 290 pixels or more to spare: a 1004-wide page leaves it
        // 300 (360 list, 16 gap, 40 margins, 44 + 8 + 44 + 16 for Play and Stop, 168 + 8 for Drag).
        struct Case
        {
            int width;
            bool text;
        };
        // At 993 the same sum leaves 289, one pixel short of the limit, so the button shrinks to
        // 44 and drops its text.
        for (const auto& c : { Case { 1004, true }, Case { 993, false } })
        {
            tab.setSize(c.width, 640);
            EXPECT_EQ(tab.revealButton.getButtonText().isNotEmpty(), c.text) << c.width;
            EXPECT_EQ(tab.revealButton.getWidth(), c.text ? 132 : 44) << c.width;
        }
    });
}

TEST(TakesPage, StatesAndEnablement)
{
    Folder folder;
    const auto good = folder.wav("good.wav", 1.0, 0.5f);
    auto junk = folder.dir.getChildFile("junk.wav");
    junk.replaceWithText("not a wav file");
    // A WAV file whose cue chunk claims 4 GiB after its audio: unplayable as well.
    auto hostile = folder.dir.getChildFile("hostile.wav");
    {
        // The format and the 960 bytes of audio (480 mono frames) are valid, and the cue chunk
        // holds just 28 bytes behind its claimed size. The load has to fail on that claim, not on
        // the audio.
        const auto bytes = riffWav(wavChunk("fmt ", wavFormat(1, 1, 48000, 16)) + wavChunk("data", std::string(960, '\x10'))
                                   + wavChunk("cue ", std::string(28, '\0'), 0xFFFFFFFF));
        hostile.replaceWithData(bytes.data(), bytes.size());
    }
    Page p;

    // Empty library, folder present: only Reveal File.
    p.publish({}, folder.dir);
    onMessageThread([&] {
        auto& tab = p.tab();
        EXPECT_EQ(tab.getNumRows(), 0);
        EXPECT_FALSE(tab.playButton.isEnabled());
        EXPECT_FALSE(tab.dragButton.isEnabled());
        EXPECT_TRUE(tab.revealButton.isEnabled());
        EXPECT_EQ(tab.getDescription(), "No take selected");
        EXPECT_EQ(tab.waveform.take.takeId, "");
    });

    Take missing = takeFor("m", folder.dir.getChildFile("gone.wav"));
    // Set by hand because the library's scanner is stopped. A missing file is a state of its own
    // and must not show up as loadFailed below.
    missing.audioMissing = true;
    Take withSinger = takeFor("s", good);
    withSinger.singerName = "Ana";
    withSinger.channels = 2;
    withSinger.bitDepth = 0;
    p.publish({ takeFor("g", good), withSinger, takeFor("j", junk), takeFor("h", hostile), missing });

    struct Case
    {
        const char* id;
        bool playable;
        bool loadFailed;
    };
    for (const auto& c : { Case { "g", true, false }, Case { "s", true, false }, Case { "j", false, true }, Case { "h", false, true },
                          Case { "m", false, false } })
    {
        // The list is copied on the message thread and searched here, so that a failed ASSERT ends
        // the test itself and not just a lambda.
        std::vector<Take> list;
        onMessageThread([&] { list = p.tab().takes; });
        const auto it = std::find_if(list.begin(), list.end(), [&](const Take& t) { return t.takeId == c.id; });
        ASSERT_NE(it, list.end());
        p.load(*it);
        onMessageThread([&] {
            auto& tab = p.tab();
            EXPECT_EQ(tab.loadedTake.takeId, c.id);
            EXPECT_EQ(tab.loadedTake.loadFailed, c.loadFailed) << c.id;
            EXPECT_EQ(tab.playButton.isEnabled(), c.playable) << c.id;
            // Stop follows whether the take can be played, not whether it is playing: nothing has
            // been started here.
            EXPECT_EQ(tab.stopButton.isEnabled(), c.playable) << c.id;
            EXPECT_EQ(tab.dragButton.isEnabled(), c.playable) << c.id;
            EXPECT_TRUE(tab.revealButton.isEnabled()) << c.id;
            // The loaded take's row is selected.
            const int row = tab.takesList.getSelectedRow();
            // With no row selected this is -1, which the cast below would turn into a huge index.
            // The ASSERT leaves the lambda before that happens.
            ASSERT_GE(row, 0);
            EXPECT_EQ(tab.takes[static_cast<size_t>(row)].takeId, c.id);
        });
    }
    // The last take of the loop has no audio, yet the waveform view still receives it and so can
    // show the missing state.
    onMessageThread([&] { EXPECT_EQ(p.tab().waveform.take.takeId, "m"); });

    p.load(withSinger);
    // The text comes from the take's own data: the WAV is mono and lasts 1 s, but the take says
    // stereo and 2000 ms. The unknown bit depth of 0 is shown as 16-bit.
    onMessageThread([&] { EXPECT_EQ(p.tab().getDescription(), "Selected take Take s, 48 kHz, 16-bit, stereo, 0:02"); });
}

TEST(TakesPage, SelectionLoadsOnlyTheLastRowAfterTheDebounce)
{
    Folder folder;
    const auto a = folder.wav("1.wav", 0.5, 0.5f);
    const auto b = folder.wav("2.wav", 0.5, 0.5f);
    const auto c = folder.wav("3.wav", 0.5, 0.5f);
    Page p;
    // Without auto-load, so that only the selection loads.
    onMessageThread([&] { p.processor->autoLoad = false; });
    p.publish({ takeFor("1", a), takeFor("2", b), takeFor("3", c) });
    // A load opens its take's file: the first two rows must never be loaded at all.
    OpenWatch opened(folder.dir);
    // All three selections happen in one message, so no timer can fire between them. That is why
    // nothing is loaded yet, while the generation has already counted each selection.
    onMessageThread([&] {
        auto& list = p.tab().takesList;
        list.selectRow(0);
        list.selectRow(1);
        list.selectRow(2);
        EXPECT_EQ(p.processor->loadedTake.takeId, "");
        EXPECT_EQ(p.tab().selectionGeneration, 3);
    });
    EXPECT_TRUE(waitOnMessageThread([&] { return p.processor->loadedTake.takeId.isNotEmpty(); }));
    // Leaves time for a late load of row 0 or 1 to show itself, which would replace the loaded
    // take or add to the counts below.
    letMessageLoopRun(200);
    onMessageThread([&] { EXPECT_EQ(p.processor->loadedTake.takeId, "3"); });
    EXPECT_EQ(opened.count("1.wav"), 0);
    EXPECT_EQ(opened.count("2.wav"), 0);
    // At least one, because the player and the waveform may each open the file.
    EXPECT_GE(opened.count("3.wav"), 1);

    // Choosing the loaded row again loads nothing: the preview's rewind flag stays as Play left it.
    onMessageThread([&] {
        p.editor->playPreview();
        EXPECT_FALSE(p.processor->previewRewindPending.load());
        p.tab().takesList.selectRow(2);
    });
    // A load wrongly started by the repeated selection would come after the debounce, so the flag
    // is checked again after a wait.
    letMessageLoopRun(300);
    onMessageThread([&] { EXPECT_FALSE(p.processor->previewRewindPending.load()); });
}

TEST(TakesPage, PlayAndStopThePreview)
{
    Folder folder;
    const auto file = folder.wav("a.wav", 1.0, 0.5f);
    Page p;
    const auto take = takeFor("a", file, 1000);
    p.publish({ take });
    p.load(take);
    onMessageThread([&] {
        // Nothing pulls audio blocks in this test, so the transport moves only when told to, and
        // the positions below can be compared closely.
        p.processor->prepareToPlay(48000.0, 512);
        auto& transport = p.processor->transport;
        p.editor->playPreview();
        EXPECT_TRUE(p.processor->previewPlaying.load());
        EXPECT_TRUE(transport.isPlaying());
        // Play while playing changes nothing.
        transport.setPosition(0.5);
        p.editor->playPreview();
        EXPECT_NEAR(transport.getCurrentPosition(), 0.5, 0.05);

        p.editor->stopPreview();
        EXPECT_FALSE(p.processor->previewPlaying.load());
        // Stop leaves the rewind pending for the next Play to carry out, which is why the position
        // is checked after playPreview and not here.
        EXPECT_TRUE(p.processor->previewRewindPending.load());
        p.editor->playPreview();
        EXPECT_NEAR(transport.getCurrentPosition(), 0.0, 0.05);

        // At the end, Play starts again from the beginning.
        transport.stop();
        // With no rewind pending, the return to 0 can come only from the rule for the end of a
        // take: 0.995 s is 5 ms before the end of this 1 s file.
        p.processor->previewRewindPending.store(false);
        transport.setPosition(0.995);
        p.editor->playPreview();
        EXPECT_NEAR(transport.getCurrentPosition(), 0.0, 0.05);
        p.editor->stopPreview();
        p.processor->releaseResources();
    });
}

TEST(TakesPage, DragOffersTheWavAndRevealShowsIt)
{
    Folder folder;
    const auto file = folder.wav("a.wav", 0.5, 0.5f);
    Page p;
    const auto take = takeFor("a", file);
    p.publish({ take }, folder.dir);
    p.load(take);

    // Hands the tab a mouse event as if it came from source, without a real pointer. The tab has
    // to decide by the event's component whether a drag starts.
    auto dragFrom = [&](juce::Component& source) {
        onMessageThread([&] {
            const auto at = source.getLocalBounds().getCentre().toFloat();
            const juce::MouseEvent event(juce::Desktop::getInstance().getMainMouseSource(), at, {}, 1.0f, 0, 0, 0, 0, &source, &source,
                                         juce::Time::getCurrentTime(), at, juce::Time::getCurrentTime(), 1, false);
            p.tab().mouseDrag(event);
        });
    };
    dragFrom(p.tab().dragButton);
    dragFrom(p.tab().waveform);
    dragFrom(p.tab().playButton); // not a drag handle
    // Three drags give two offers. The ASSERT also keeps the loop below from indexing past the
    // end.
    ASSERT_EQ(p.dragged.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(p.dragged[i], juce::StringArray(file.getFullPathName()));
        // Moving is not allowed, so that a drop target copies the WAV and the recording stays in
        // the library.
        EXPECT_FALSE(p.dragMoves[i]);
    }

    onMessageThread([&] { p.tab().revealButton.triggerClick(); });
    // triggerClick is delivered later through the message loop, so the result has to be waited
    // for.
    ASSERT_TRUE(waitOnMessageThread([&] { return ! p.revealed.empty(); }));
    EXPECT_EQ(p.revealed[0], file);

    // The file is deleted while shown: no drag, and Reveal shows the folder instead.
    ASSERT_TRUE(file.deleteFile());
    // The page was not synced after the deletion, so the file's existence must be checked when the
    // drag starts.
    dragFrom(p.tab().dragButton);
    EXPECT_EQ(p.dragged.size(), 2u);
    onMessageThread([&] { p.editor->revealLoadedTake(); });
    ASSERT_EQ(p.revealed.size(), 2u);
    EXPECT_EQ(p.revealed[1], folder.dir);
}

TEST(TakesPage, WaveformDrawsTheTakeAndPlayhead)
{
    Folder folder;
    const auto loud = folder.wav("loud.wav", 2.0, 0.8f);
    const auto quiet = folder.wav("quiet.wav", 2.0, 0.0f);
    Page p;
    const auto a = takeFor("a", loud);
    const auto b = takeFor("b", quiet);
    p.publish({ a, b });

    // Loads a take, waits for its thumbnail, has the view painted and returns the bar heights.
    auto peaksOf = [&](const Take& t) {
        p.load(t);
        bool ready = false;
        // Waits at least 20 ms a round for up to 200 rounds, about 4 s. The channel count is
        // checked too, because a thumbnail with nothing in it also reports itself fully loaded.
        for (int i = 0; i < 200 && ! ready; ++i)
        {
            letMessageLoopRun(20);
            onMessageThread([&] { ready = p.tab().waveform.thumbnail.isFullyLoaded() && p.tab().waveform.thumbnail.getNumChannels() > 0; });
        }
        EXPECT_TRUE(ready);
        std::vector<float> peaks;
        onMessageThread([&] {
            // The snapshot is taken to make the view paint at its present width; its image is
            // thrown away, and the peaks are read afterwards.
            auto& view = p.tab().waveform;
            (void) view.createComponentSnapshot(view.getLocalBounds());
            peaks = view.peaks;
            EXPECT_EQ(static_cast<int>(peaks.size()), WaveformComponent::barsFor(view.getWidth()).count);
        });
        return peaks;
    };
    const auto loudPeaks = peaksOf(a);
    ASSERT_FALSE(loudPeaks.empty());
    // The tone peaks at 0.8, well above 0.125, so a bar in the middle stands at full height. The
    // ends are left out of the check.
    EXPECT_NEAR(loudPeaks[loudPeaks.size() / 2], 1.0f, 1e-3);
    for (const float v : peaksOf(b))
        EXPECT_EQ(v, 0.0f);

    // The fade replays on every synchronisation and ends at full opacity.
    onMessageThread([&] { EXPECT_LT(p.tab().waveform.fadeAlpha, 1.0f); });
    EXPECT_TRUE(waitOnMessageThread([&] { return p.tab().waveform.fadeAlpha == 1.0f; }));

    // The editor's timer moves the playhead of the view while the preview plays.
    p.load(a);
    onMessageThread([&] {
        p.processor->prepareToPlay(48000.0, 512);
        p.processor->transport.setPosition(0.75);
        // Loading or stopping may leave a rewind pending, and Play would then go back to 0. No
        // audio is pulled here, so the playhead could not reach 0.5 from there.
        p.processor->previewRewindPending.store(false);
        p.editor->playPreview();
    });
    EXPECT_TRUE(waitOnMessageThread([&] { return p.tab().waveform.playheadSeconds > 0.5; }));
    onMessageThread([&] { p.editor->stopPreview(); });
    // The view and the tab each hold a playhead value, for the waveform and for the page, and both
    // must return to 0.
    EXPECT_TRUE(waitOnMessageThread([&] { return p.tab().waveform.playheadSeconds == 0.0 && p.tab().playheadSeconds == 0.0; }));
    onMessageThread([&] { p.processor->releaseResources(); });
}

TEST(TakesPage, HundredsOfTakesKeepTheSelectionAcrossRescans)
{
    Folder folder;
    const auto file = folder.wav("a.wav", 0.2, 0.5f);
    std::vector<Take> list;
    // All takes share one file but have ids of their own, which is what the selection has to
    // follow.
    for (int i = 0; i < 400; ++i)
        list.push_back(takeFor(juce::String(i), file));
    Page p;
    p.publish(list);
    p.load(list[250]);
    onMessageThread([&] {
        auto& box = p.tab().takesList;
        EXPECT_EQ(box.getSelectedRow(), 250);
        // Scrolls far from the loaded row, so that the rescan happens while the selection lies
        // elsewhere in the list.
        box.scrollToEnsureRowIsOnscreen(399);
    });
    // A rescan with one more take on top moves the loaded take down one row.
    list.insert(list.begin(), takeFor("new", file));
    p.publish(list);
    // Row 250 now holds a different take; keeping the row number instead of the take would fail
    // here.
    onMessageThread([&] { EXPECT_EQ(p.tab().takesList.getSelectedRow(), 251); });
}

// Renders the page's states, for people to look at when QV_SCREENSHOT_DIR names a folder.
TEST(TakesPageScreenshots, EmptyLoadedAndMissing)
{
    const qvtest::PictureFolder pictures;
    const juce::File& out = pictures.get();
    ASSERT_TRUE(out.isDirectory());

    Folder folder;
    const auto vocal = folder.wav("vocal.wav", 12.0, 0.6f, 1, true);
    Take first = takeFor("1", vocal, 12000);
    first.title = "Verse 2 - Take 3";
    // Shares the first take's audio although it claims 9 s; it is listed but not loaded, so the
    // difference does not show.
    Take second = takeFor("2", vocal, 9000);
    second.title = "Chorus harmony";
    second.singerName = "Ana";
    second.transferMethod = "remote_p2p";
    Take gone = takeFor("3", folder.dir.getChildFile("bridge.wav"), 31000);
    // This file is not written, in keeping with the audioMissing flag set below.
    gone.title = "Bridge idea";
    gone.audioMissing = true;

    for (const auto mode : { AppearanceMode::Light, AppearanceMode::Dark })
    {
        const juce::String suffix = mode == AppearanceMode::Light ? "light" : "dark";
        // A new Page for each appearance starts without a loaded take, which the empty picture
        // depends on; the three states must therefore stay in this order.
        Page p;
        onMessageThread([&] { p.editor->applyAppearanceMode(mode); });
        auto shoot = [&](const juce::String& state) {
            // Gives the thumbnail time to load and the waveform's fade time to end before the
            // picture is taken.
            letMessageLoopRun(700);
            onMessageThread([&] {
                const auto image = p.editor->createComponentSnapshot(p.editor->getLocalBounds());
                auto file = out.getChildFile("takes-" + state + "-" + suffix + ".png");
                // A JUCE file stream appends to an existing file, so a picture from an earlier run
                // has to go first.
                file.deleteFile();
                juce::FileOutputStream stream(file);
                ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
            });
        };
        p.publish({}, folder.dir);
        shoot("empty");
        p.publish({ first, second, gone }, folder.dir);
        p.load(first);
        shoot("loaded");
        p.load(gone);
        shoot("missing");
    }
}
