// The Remote Session page in-process (under our own Xvfb), without an engine: what one
// applied result does to the stored document, the error text, the code, the request list,
// the enablement and the layout; what the switches and the level write into the plug-in
// core; Copy Code; and the page drawn in each state and theme (kept as screenshots when
// QV_SCREENSHOT_DIR is set).

#include "GuiTestMain.h"
#include "StandInHttpServer.h"
#include "WaitFor.h"

#include "remote/MusicCueTap.h"
#include "playback/TakeSyncRenderer.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/RemoteSessionTab.h"
#include "editor/requests/RemoteStatus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using qvtest::letMessageLoopRun;
using qvtest::onMessageThread;
using Json = nlohmann::json;

namespace
{
// Builds one page with its two core objects and tears it down again, all inside onMessageThread,
// because JUCE components may only be touched there. The tests then reach the page through * and
// -> and the core through the public tap and sync. Their lambdas capture by reference and leave
// results in locals, so they rely on onMessageThread returning only after the lambda has run.
struct PageFixture
{
    // Own directory for this fixture's tap; it has to outlive the tap and is deleted last.
    juce::File folder;
    // Owned here while the page gets only the raw pointer, so tap and sync must stay alive for as
    // long as the page does.
    std::unique_ptr<MusicCueTap> tap;
    std::unique_ptr<TakeSyncRenderer> sync;
    std::unique_ptr<RemoteSessionTab> page;

    // With withCore false the tap and the sync are still created but not handed to the page, so a
    // test can check that the page left them untouched.
    explicit PageFixture(float gain = 1.0f, bool withCore = true)
    {
        onMessageThread([&] {
            // createTempFile only picks an unused name and creates nothing, so the directory has
            // to be made before the tap is given it.
            folder = juce::File::createTempFile("remote-page");
            folder.createDirectory();
            tap = std::make_unique<MusicCueTap>(folder);
            sync = std::make_unique<TakeSyncRenderer>();
            // Has to come before the page is built: the level slider takes its starting value from
            // this gain.
            tap->gain = gain;
            page = withCore ? std::make_unique<RemoteSessionTab>(tap.get(), sync.get())
                            : std::make_unique<RemoteSessionTab>(nullptr, nullptr);
            // The layout test works out its expected bounds from this size, and the screenshots
            // take their width and height from it.
            page->setSize(1088, 584);
        });
    }

    ~PageFixture()
    {
        onMessageThread([&] {
            // The page goes first because it holds raw pointers to the other two. Left to the
            // implicit member destructors, the order would be the same but the page would die on
            // the test's own thread.
            page.reset();
            sync.reset();
            tap.reset();
            folder.deleteRecursively();
        });
    }

    RemoteSessionTab& operator*() { return *page; }
    RemoteSessionTab* operator->() { return page.get(); }
};

/** The six controls that an operation in flight disables, with their names. */
std::vector<std::pair<const char*, juce::Component*>> sessionControls(RemoteSessionTab& p)
{
    // This order is also the order of the names in enabledSet, so the expected strings in the
    // tests have to follow it: generate, copy, approve, reject, end, requests.
    return { { "generate", &p.generateCodeButton }, { "copy", &p.copyCodeButton }, { "approve", &p.approveSingerButton },
             { "reject", &p.rejectSingerButton },   { "end", &p.endSessionButton },  { "requests", &p.requestsBox } };
}

// Joins the names of the enabled controls with single spaces, so that one string comparison covers
// all six at once and a failure shows the whole set. With nothing enabled the result is empty.
std::string enabledSet(RemoteSessionTab& p)
{
    std::string out;
    for (const auto& [name, c] : sessionControls(p))
        if (c->isEnabled())
            out += std::string(out.empty() ? "" : " ") + name;
    return out;
}

// The extra 500 ms keep the labels stable: 95500 ms is shown as 95 whole seconds, and still is if
// up to half a second passes between reading the clock and applying the document.
Json twoRequests(long long now)
{
    return Json::array({ { { "requestId", std::string(32, 'a') }, { "name", "Ana" }, { "expiresAtMs", now + 95500 } },
                         { { "requestId", std::string(32, 'b') }, { "name", "Bo" }, { "expiresAtMs", now + 30500 } } });
}

// A complete approval reply with a six-character code and two requests; at the moment of now the
// code has 545 seconds left, which is 9:05.
Json approvalDocument(long long now)
{
    return { { "ok", true }, { "state", "approval" }, { "code", "482913" }, { "expiresAtMs", now + 545000 }, { "requests", twoRequests(now) } };
}

// Reads the box by index, which starts at 0, whereas the tests select by item id, which starts at
// 1.
juce::StringArray itemTexts(const juce::ComboBox& box)
{
    juce::StringArray out;
    for (int i = 0; i < box.getNumItems(); ++i)
        out.add(box.getItemText(i));
    return out;
}
} // namespace

// Looks at the page straight after construction, before the test has applied a reply, so the
// values here are the page's own defaults.
TEST(RemoteSessionPage, BuiltIdleWithItsControls)
{
    PageFixture f;
    onMessageThread([&] {
        auto& p = *f;
        // The initial document has no "ok" member, unlike the one stored after a failed reply, so
        // the comparison is with the whole document.
        EXPECT_EQ(p.statusDocument, Json::parse(R"({"state":"idle"})"));
        EXPECT_EQ(p.codeLabel.getText(), "------");
        EXPECT_TRUE(p.errorText.isEmpty());
        // Idle leaves generating a code as the one possible action; the other five controls need a
        // session, a code or a request first.
        EXPECT_EQ(enabledSet(p), "generate");

        // One row per button: its label, which must also be its tooltip, and the style name that
        // styleOf reads back from it.
        const std::tuple<juce::TextButton*, const char*, const char*> buttons[] = {
            { &p.generateCodeButton, "Generate Code", "primary" }, { &p.copyCodeButton, "Copy Code", "secondary" },
            { &p.approveSingerButton, "Approve Singer", "primary" }, { &p.rejectSingerButton, "Reject", "secondary" },
            { &p.endSessionButton, "End Session", "danger" },
        };
        for (const auto& [button, label, style] : buttons)
        {
            EXPECT_EQ(button->getButtonText(), label);
            EXPECT_EQ(button->getTooltip(), label);
            EXPECT_EQ(styleOf(*button), style) << label;
            // Only the generate button starts enabled, so the others are enabled just for the
            // focus check and then put back as they were.
            const bool wasEnabled = button->isEnabled();
            button->setEnabled(true);  // a disabled component never wants the focus
            EXPECT_TRUE(button->getWantsKeyboardFocus()) << label;
            button->setEnabled(wasEnabled);
        }
        EXPECT_EQ(p.copyCodeButton.getProperties()["icon"].toString(), "copy");

        EXPECT_EQ(p.streamMusicToggle.getButtonText(), "Stream music to singer");
        EXPECT_EQ(p.streamMusicToggle.getProperties()["description"].toString(), "Send this plugin's input, before returned vocals");
        EXPECT_EQ(p.streamMusicToggle.getTooltip(), "Send this plugin's input, before Quorvin return vocals are mixed in");
        EXPECT_EQ(p.takeSyncToggle.getButtonText(), "Take Sync playback");
        EXPECT_EQ(p.takeSyncToggle.getProperties()["description"].toString(), "Play the take at its recorded song position");
        EXPECT_EQ(p.takeSyncToggle.getTooltip(),
                  "Play the loaded take at its recorded song position. Does not insert a Playlist clip.");

        EXPECT_EQ(p.musicLevelSlider.getName(), "Singer music level");
        EXPECT_EQ(p.musicLevelSlider.getMinimum(), -60.0);
        EXPECT_EQ(p.musicLevelSlider.getMaximum(), 6.0);
        EXPECT_DOUBLE_EQ(p.musicLevelSlider.getInterval(), 0.1);
        EXPECT_EQ(p.musicLevelSlider.getTextValueSuffix(), " dB");
        EXPECT_EQ(p.musicLevelSlider.getTextBoxPosition(), juce::Slider::TextBoxRight);
        EXPECT_EQ(p.musicLevelSlider.getTextBoxWidth(), 80);
        EXPECT_EQ(p.musicLevelSlider.getTextBoxHeight(), 30);
        EXPECT_TRUE(p.musicLevelSlider.isTextBoxEditable());
        // The fixture's default gain of 1.0 is 0 dB.
        EXPECT_EQ(p.musicLevelSlider.getValue(), 0.0);

        EXPECT_EQ(p.codeLabel.getName(), "Six-digit Remote Session code");
        EXPECT_EQ(p.codeLabel.getJustificationType(), juce::Justification::centred);
        EXPECT_FALSE(p.codeLabel.isEditable());
        EXPECT_EQ(p.codeLabel.getFont().getHeight(), 44.0f);
        EXPECT_FLOAT_EQ(p.codeLabel.getFont().getExtraKerningFactor(), 0.22f);
        EXPECT_EQ(p.requestsBox.getName(), "Incoming singer requests");
        EXPECT_EQ(p.requestsBox.getTextWhenNothingSelected(), "Select an incoming singer");
    });
}

// Covers both directions at start-up: the gain sets the slider, and the slider's rounded and
// clamped value then goes back into the core as a gain.
TEST(RemoteSessionPage, SwitchesStartFromTheCoreAndTheLevelFromTheGain)
{
    struct Case
    {
        float gain;
        double shownDb;
        float storedGain;  // after the asynchronous change has come back
    };
    // The shown value is 20*log10(gain), rounded to the slider's 0.1 step and held within -60 to
    // 6. So 0.5 is -6.02 dB, shown as -6.0 and stored as 10^(-6/20) = 0.501187. A gain of 0 has no
    // finite level and lands on -60, stored as 0.001; 4.0 is 12.04 dB and is cut to 6, stored as
    // 1.995262.
    const Case cases[] = {
        { 1.0f, 0.0, 1.0f },
        { 0.5f, -6.0, 0.501187f },
        { 0.0f, -60.0, 0.001f },
        { 4.0f, 6.0, 1.995262f },
    };
    for (const auto& c : cases)
    {
        PageFixture f(c.gain);
        // The slider reports its initial value asynchronously, so the message loop must run before
        // the gain in the core can be compared with the rounded one.
        letMessageLoopRun();
        onMessageThread([&] {
            EXPECT_NEAR(f->musicLevelSlider.getValue(), c.shownDb, 1e-9) << c.gain;
            EXPECT_NEAR(f.tap->gain.load(), c.storedGain, 1e-5) << c.gain;
        });
    }

    // This page is built while both flags are still off, so it can only learn of the later change
    // from its timer.
    PageFixture on;
    onMessageThread([&] {
        on.tap->enabled = true;
        on.sync->enabled = true;
        // A second page on the same core, built after the flags were set, has to read them in its
        // constructor.
        RemoteSessionTab fresh(on.tap.get(), on.sync.get());
        EXPECT_TRUE(fresh.streamMusicToggle.getToggleState());
        EXPECT_TRUE(fresh.takeSyncToggle.getToggleState());
        // The first page still shows off here, because no timer callback can run while this lambda
        // occupies the message thread.
        EXPECT_FALSE(on->streamMusicToggle.getToggleState());
    });
    // The timer copies the core's flags within a second or so.
    bool followed = false;
    for (int i = 0; i < 100 && ! followed; ++i)
    {
        // The loop runs outside onMessageThread so that the page's timer gets its turn. The test
        // stops at the first round in which both switches have followed and gives up after 100
        // rounds.
        letMessageLoopRun(50);
        onMessageThread([&] { followed = on->streamMusicToggle.getToggleState() && on->takeSyncToggle.getToggleState(); });
    }
    EXPECT_TRUE(followed);
}

// Drives the handlers directly and reads the core's atomics straight afterwards, which works
// because the handlers write them before they return.
TEST(RemoteSessionPage, SwitchesAndLevelWriteTheCore)
{
    PageFixture f;
    onMessageThread([&] {
        auto& p = *f;
        p.streamMusicToggle.setToggleState(true, juce::sendNotificationSync);
        p.streamMusicToggle.onClick();
        EXPECT_TRUE(f.tap->enabled.load());
        const auto first = f.tap->enableStampMs.load();
        // The stamp is wall-clock time in milliseconds; the 5000 ms of slack absorb a slow test
        // machine.
        EXPECT_NEAR(static_cast<double>(first), static_cast<double>(RemoteStatus::wallClockMs()), 5000.0);

        // With dontSendNotification the toggle changes silently, so the explicit onClick below is
        // the one call that reaches the handler, which takes the new value from the toggle's
        // state.
        p.streamMusicToggle.setToggleState(false, juce::dontSendNotification);
        p.streamMusicToggle.onClick();
        EXPECT_FALSE(f.tap->enabled.load());
        EXPECT_EQ(f.tap->enableStampMs.load(), first) << "off leaves the stamp";

        // Each switch-on writes a fresh stamp, so the engine follows this instance again.
        f.tap->enableStampMs = first - 10000;
        p.streamMusicToggle.setToggleState(true, juce::dontSendNotification);
        p.streamMusicToggle.onClick();
        // The stamp was set back by 10000 ms, so a value at or above the first one can only have
        // been written by this switch-on. Equal is allowed because both clicks may fall into the
        // same millisecond.
        EXPECT_GE(f.tap->enableStampMs.load(), first);

        // Gain is 10^(dB/20): -12.5 dB gives 10^(-0.625) = 0.2371374. The first two rows are the
        // ends of the slider's range.
        const std::pair<double, float> levels[] = { { -60.0, 0.001f }, { 6.0, 1.9952623f }, { 0.0, 1.0f }, { -12.5, 0.2371374f } };
        for (const auto& [db, gain] : levels)
        {
            // A synchronous notification makes the slider's handler run inside setValue, so the
            // gain can be read on the next line without running the message loop.
            p.musicLevelSlider.setValue(db, juce::sendNotificationSync);
            EXPECT_NEAR(f.tap->gain.load(), gain, 1e-6) << db;
        }
        // The loop left the slider at -12.5, so this is a real change and does notify; setting the
        // value it already has would not.
        p.musicLevelSlider.setValue(0.0, juce::sendNotificationSync);
        EXPECT_EQ(f.tap->gain.load(), 1.0f) << "0 dB is exactly unity";

        p.takeSyncToggle.setToggleState(true, juce::dontSendNotification);
        p.takeSyncToggle.onClick();
        EXPECT_TRUE(f.sync->enabled.load());
        p.takeSyncToggle.setToggleState(false, juce::dontSendNotification);
        p.takeSyncToggle.onClick();
        EXPECT_FALSE(f.sync->enabled.load());
    });

    // Without a core the switches read off and their actions do nothing.
    PageFixture bare(1.0f, false);
    onMessageThread([&] {
        // The toggle is really switched on before its handler runs, so the handler has something
        // to write and must notice by itself that there is no core.
        bare->streamMusicToggle.setToggleState(true, juce::dontSendNotification);
        bare->streamMusicToggle.onClick();
        bare->takeSyncToggle.onClick();
        bare->musicLevelSlider.setValue(-20.0, juce::sendNotificationSync);
        // The fixture's own tap was never given to the page, so it must still hold the values it
        // started with.
        EXPECT_FALSE(bare.tap->enabled.load());
        EXPECT_EQ(bare.tap->gain.load(), 1.0f);
    });
}

// Feeds replies to update() directly, without a server, and follows how the stored state and the
// error text change from one reply to the next.
TEST(RemoteSessionPage, ErrorRepliesAndTheErrorText)
{
    PageFixture f;
    onMessageThread([&] {
        auto& p = *f;
        // One reply and what it leaves behind. The operation flag tells update() whether the reply
        // answers an operation or is a plain status, which decides whether an older error text may
        // stay.
        struct Step
        {
            const char* document;
            bool operation;
            const char* state;  // stored state afterwards
            const char* error;  // error text afterwards
        };
        // The rows depend on their order, since each starts from the state and text the previous
        // one left. The second row keeps its text only because the first has already made the
        // state "unavailable". An empty error string is taken as it is, whereas a missing or
        // non-string error gives the general text.
        const Step steps[] = {
            { R"({"ok":false,"error":"Active local plugin required"})", false, "unavailable", "Active local plugin required" },
            // A status of the same state keeps the text; another state clears it.
            { R"({"ok":true,"state":"unavailable"})", false, "unavailable", "Active local plugin required" },
            { R"({"ok":true,"state":"idle"})", false, "idle", "" },
            { R"({"ok":false})", true, "unavailable", "Remote operation failed." },
            { R"({"ok":false,"error":""})", false, "unavailable", "" },
            { R"({"ok":false,"error":5})", false, "unavailable", "Remote operation failed." },
            // An operation result clears the text whatever it reports.
            { R"({"ok":true,"state":"unavailable"})", true, "unavailable", "" },
            // The engine's own error stays as long as it reports it.
            { R"({"ok":true,"state":"unavailable","error":"Remote session ended. Generate a new code to reconnect."})", false,
              "unavailable", "Remote session ended. Generate a new code to reconnect." },
            { R"({"ok":true,"state":"unavailable","error":"Remote session ended. Generate a new code to reconnect."})", false,
              "unavailable", "Remote session ended. Generate a new code to reconnect." },
            // "ok" that is not a boolean is a normal reply.
            { R"({"ok":"false","state":"waiting","code":"123456"})", false, "waiting", "" },
            // A document that is not an object is stored as an empty one: idle, no code.
            { R"([1,2,3])", false, "idle", "" },
            { R"({"state":7})", false, "idle", "" },
        };
        for (const auto& s : steps)
        {
            p.update(Json::parse(s.document), s.operation);
            // Read with "idle" as the fallback, so a missing state and one of the wrong type both
            // count as idle.
            EXPECT_EQ(RemoteStatus::text(p.statusDocument, "state", "idle"), s.state) << s.document;
            EXPECT_EQ(p.errorText, s.error) << s.document;
        }
        // A failed reply is replaced as a whole, not merged: the code it carried is neither stored
        // nor shown, and the error lives in errorText rather than in the document.
        p.update(Json::parse(R"({"ok":false,"error":"x","code":"123456"})"), false);
        EXPECT_EQ(p.statusDocument, Json::parse(R"({"ok":true,"state":"unavailable"})"));
        EXPECT_EQ(p.codeLabel.getText(), "------");
    });
}

TEST(RemoteSessionPage, ADeepStatusReplyShowsTheEngineUnavailable)
{
    // Whatever answers on the engine's port is outside input: a status 10,000 levels deep
    // in 20 KB is no reply of the engine's. The page applies it as none, and never holds it.
    const std::string deep = R"({"ok":true,"state":"waiting","code":"123456","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
    // Port 0 leaves the choice of a free port to the system, so the real one is read back below.
    // The server is declared before the fixture and is therefore destroyed after the page.
    qvtest::StandInHttpServer server(0, qvtest::StandInHttpServer::answer(deep));
    ASSERT_TRUE(server.listening());
    PageFixture f;
    onMessageThread([&] {
        // The port has to be set before the request is made, or the request would go to the
        // default one.
        f->requestLimits.port = server.port();
        f->request("status", {});
    });
    // The wait runs on the test's own thread and enters the message thread only for each short
    // look at the counter, which leaves that thread free to deliver the answer.
    ASSERT_TRUE(qvtest::waitFor([&] {
        int answers = 0;
        onMessageThread([&] { answers = f->statusAnswers; });
        return answers >= 1;
    }, 30000));
    onMessageThread([&] {
        // The outcome matches that of a failed reply. The deep reply itself claimed to be
        // "waiting" with a code, so neither of these may show up.
        EXPECT_EQ(f->statusDocument, Json::parse(R"({"ok":true,"state":"unavailable"})"));
        EXPECT_EQ(f->errorText, RemoteRequestClient::unavailableText);
        EXPECT_EQ(f->codeLabel.getText(), "------");
    });
    // One request in total, so the rejected reply did not make the page ask again.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Maps each state to the exact set of enabled controls, including an empty document, which counts
// as idle, and a state name the page does not know, which leaves only the end button.
TEST(RemoteSessionPage, EnablementByState)
{
    PageFixture f;
    onMessageThread([&] {
        auto& p = *f;
        const auto now = RemoteStatus::wallClockMs();
        struct Case
        {
            Json document;
            bool selectFirst;
            const char* enabled;
        };
        // Copying needs a code of exactly six characters, hence the rows with five and seven.
        // Approve and reject also need a selected request. The approval row without a selection
        // has to come before the one with it: a selection survives as long as its request id is
        // still listed, so in the other order it would carry over.
        const Case cases[] = {
            { { { "state", "idle" } }, false, "generate" },
            { Json::object(), false, "generate" },
            { { { "state", "starting" } }, false, "end" },
            { { { "state", "waiting" }, { "code", "123456" } }, false, "generate copy end" },
            { { { "state", "waiting" }, { "code", "12345" } }, false, "generate end" },
            { { { "state", "waiting" }, { "code", "1234567" } }, false, "generate end" },
            { { { "state", "approval" }, { "code", "123456" }, { "requests", twoRequests(now) } }, false, "generate copy end requests" },
            { { { "state", "approval" }, { "code", "123456" }, { "requests", twoRequests(now) } }, true,
              "generate copy approve reject end requests" },
            { { { "state", "connecting" }, { "requests", twoRequests(now) } }, false, "end" },
            { { { "state", "connected" } }, false, "end" },
            { { { "state", "stopping" } }, false, "" },
            { { { "state", "unavailable" } }, false, "generate end" },
            { { { "state", "something-new" } }, false, "end" },
        };
        for (const auto& c : cases)
        {
            // Applied as an operation result, so that no error text from an earlier row is kept.
            p.update(c.document, true);
            // Id 1 is the first request. The synchronous notification lets the page take over the
            // selection and refresh its buttons before they are read.
            if (c.selectFirst)
                p.requestsBox.setSelectedId(1, juce::sendNotificationSync);
            EXPECT_EQ(enabledSet(p), c.enabled) << c.document.dump();
        }

        // While an operation is in flight all six stay disabled.
        p.operationInFlight = true;
        p.update(approvalDocument(now), false);
        EXPECT_EQ(enabledSet(p), "");
        // Clearing the flag does not refresh the controls by itself; the update that follows works
        // out the enablement again.
        p.operationInFlight = false;
        p.update(approvalDocument(now), false);
        EXPECT_NE(enabledSet(p), "");
    });
}

// Follows one selection through three request lists. The page remembers the request id, not the
// row, so a new list cannot silently move the decision to another singer.
TEST(RemoteSessionPage, RequestListAndSelection)
{
    PageFixture f;
    onMessageThread([&] {
        auto& p = *f;
        const auto now = RemoteStatus::wallClockMs();
        p.update(approvalDocument(now), false);
        EXPECT_EQ(itemTexts(p.requestsBox).joinIntoString("|"), "Ana - 95s left|Bo - 30s left");
        EXPECT_EQ(p.requestIds, (std::vector<std::string> { std::string(32, 'a'), std::string(32, 'b') }));
        EXPECT_TRUE(p.selectedRequestId.empty());
        // In a ComboBox, id 0 means that nothing is selected; a new list must not select a request
        // on its own.
        EXPECT_EQ(p.requestsBox.getSelectedId(), 0);

        // Item ids are the list position plus one, so id 2 is Bo, the second request.
        p.requestsBox.setSelectedId(2, juce::sendNotificationSync);
        EXPECT_EQ(p.selectedRequestId, std::string(32, 'b'));
        EXPECT_TRUE(p.approveSingerButton.isEnabled());

        // Still listed at another position: still selected.
        auto doc = approvalDocument(now);
        // The old entries are copied into the new array before the assignment replaces the list
        // they come from. The new entry has neither name nor expiry and so shows the fallbacks
        // "Singer" and 0 s.
        doc["requests"] = Json::array({ { { "requestId", std::string(32, 'c') } }, doc["requests"][1], doc["requests"][0] });
        p.update(doc, false);
        EXPECT_EQ(itemTexts(p.requestsBox).joinIntoString("|"), "Singer - 0s left|Bo - 30s left|Ana - 95s left");
        EXPECT_EQ(p.selectedRequestId, std::string(32, 'b'));
        EXPECT_EQ(p.requestsBox.getSelectedId(), 2);

        // Gone: nothing selected, no decision possible.
        doc["requests"] = Json::array({ { { "requestId", std::string(32, 'a') }, { "name", "Ana" } } });
        p.update(doc, false);
        EXPECT_TRUE(p.selectedRequestId.empty());
        EXPECT_EQ(p.requestsBox.getSelectedId(), 0);
        EXPECT_FALSE(p.approveSingerButton.isEnabled());
        EXPECT_FALSE(p.rejectSingerButton.isEnabled());
    });
}

TEST(RemoteSessionPage, LayoutWidthsAndStates)
{
    PageFixture f;
    onMessageThread([&] {
        auto& p = *f;
        // The expected link widths follow 40 percent of the page, held between 260 and 340 but
        // never wider than the page. At 700 that is 280; at 1000 the 400 is cut to 340; at 200 the
        // link panel takes everything.
        const std::pair<int, int> widths[] = { { 649, 260 }, { 650, 260 }, { 1000, 340 }, { 700, 280 }, { 200, 200 }, { 0, 0 } };
        for (const auto& [w, link] : widths)
        {
            p.setSize(w, 584);
            EXPECT_EQ(p.linkPanel, juce::Rectangle<int>(w - link, 0, link, 584)) << w;
            // The 16 pixel gap shrinks when less room is left: at 649 there are 389 beside the
            // link panel, so the session panel gets 373; at 200 nothing is left and both gap and
            // session panel are 0 wide, never negative.
            const int gap = std::min(w - link, 16);
            EXPECT_EQ(p.sessionPanel, juce::Rectangle<int>(0, 0, w - link - gap, 584)) << w;
        }

        // At 1088 the link panel is 340 wide and starts at 748, the session panel is 732 wide, and
        // its content between margins of 20 is 692. The right-aligned end button therefore starts
        // at 20 + 692 - 130 = 582.
        p.setSize(1088, 584);
        p.update({ { "state", "connecting" } }, false);
        // Session content starts at (20, 20); header 40, gap 16, description 52.
        EXPECT_EQ(p.codeLabel.getBounds(), juce::Rectangle<int>(40, 128, 652, 84));
        EXPECT_EQ(p.generateCodeButton.getBounds(), juce::Rectangle<int>(20, 254, 150, 32));
        EXPECT_EQ(p.copyCodeButton.getBounds(), juce::Rectangle<int>(178, 254, 130, 32));
        EXPECT_EQ(p.requestsBox.getBounds(), juce::Rectangle<int>(20, 355, 692, 36));
        EXPECT_EQ(p.approveSingerButton.getBounds(), juce::Rectangle<int>(20, 403, 150, 32));
        EXPECT_EQ(p.rejectSingerButton.getBounds(), juce::Rectangle<int>(178, 403, 100, 32));
        EXPECT_EQ(p.endSessionButton.getBounds(), juce::Rectangle<int>(582, 403, 130, 32));
        // Measured from the right-hand panel: it starts at 748, and 340 less two margins of 20
        // leaves 300.
        EXPECT_EQ(p.takeSyncToggle.getBounds(), juce::Rectangle<int>(748 + 20, 584 - 20 - 76 - 52, 300, 52));
        for (juce::Component* c : { static_cast<juce::Component*>(&p.codeLabel), static_cast<juce::Component*>(&p.generateCodeButton),
                                    static_cast<juce::Component*>(&p.requestsBox), static_cast<juce::Component*>(&p.approveSingerButton),
                                    static_cast<juce::Component*>(&p.endSessionButton), static_cast<juce::Component*>(&p.takeSyncToggle) })
            EXPECT_TRUE(c->isVisible()) << c->getName();
        EXPECT_FALSE(p.streamMusicToggle.isVisible());
        EXPECT_FALSE(p.musicLevelSlider.isVisible());

        // Applying the connected state swaps the contents without a resize, so update() has to lay
        // the page out again itself. The code and request controls disappear, the music controls
        // take their place, and the end button moves to the bottom left.
        p.update({ { "state", "connected" } }, false);
        EXPECT_EQ(p.streamMusicToggle.getBounds(), juce::Rectangle<int>(20, 270, 692, 52));
        EXPECT_EQ(p.musicLevelSlider.getBounds(), juce::Rectangle<int>(20, 326, 692, 28));
        EXPECT_EQ(p.endSessionButton.getBounds(), juce::Rectangle<int>(20, 564 - 32, 140, 32));
        for (juce::Component* c : { static_cast<juce::Component*>(&p.codeLabel), static_cast<juce::Component*>(&p.generateCodeButton),
                                    static_cast<juce::Component*>(&p.copyCodeButton), static_cast<juce::Component*>(&p.requestsBox),
                                    static_cast<juce::Component*>(&p.approveSingerButton), static_cast<juce::Component*>(&p.rejectSingerButton) })
            EXPECT_FALSE(c->isVisible()) << c->getName();
        EXPECT_TRUE(p.streamMusicToggle.isVisible());
        EXPECT_TRUE(p.musicLevelSlider.isVisible());
        EXPECT_TRUE(p.endSessionButton.isVisible());
        EXPECT_TRUE(p.takeSyncToggle.isVisible());

        // A page too small for its content lays out and paints without trouble.
        for (const int w : { 0, 30, 200, 400 })
        {
            p.setSize(w, w / 2);
            // An image needs at least one pixel each way, so the 0 by 0 page is drawn into a 1 by
            // 1 image. Nothing is compared; the check is that layout and painting get through.
            juce::Image image(juce::Image::ARGB, std::max(w, 1), std::max(w / 2, 1), true);
            juce::Graphics g(image);
            p.paintEntireComponent(g, false);
        }
    });
}

TEST(RemoteSessionPage, CopyCodePutsTheCodeOnTheClipboard)
{
    PageFixture f;
    onMessageThread([&] {
        // Put there first so that a code left over from an earlier copy cannot make the test pass.
        juce::SystemClipboard::copyTextToClipboard("before");
        f->update({ { "state", "waiting" }, { "code", "482913" } }, false);
        // Calling onClick directly would run the handler even on a disabled button, so the
        // enablement is checked first.
        ASSERT_TRUE(f->copyCodeButton.isEnabled());
        f->copyCodeButton.onClick();
        EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "482913");
    });
}

// Draws five states in two themes. The drawing and the pixel check run in any case; only the
// writing of files depends on the variable.
TEST(RemoteSessionPage, Screenshots)
{
    const char* dir = std::getenv("QV_SCREENSHOT_DIR");
    const auto now = RemoteStatus::wallClockMs();
    // Sample replies as update() receives them. The connected one has 2112000 of 4800000 bytes,
    // which is 44 percent. The unavailable one is a failed reply, so its state and text come from
    // the page's error handling.
    const std::pair<const char*, Json> states[] = {
        { "idle", { { "ok", true }, { "state", "idle" } } },
        { "waiting", { { "ok", true }, { "state", "waiting" }, { "code", "482913" }, { "expiresAtMs", now + 545500 }, { "requests", Json::array() } } },
        { "approval", approvalDocument(now) },
        { "connected",
          { { "ok", true }, { "state", "connected" }, { "phoneName", "Ana" }, { "securityCode", "3f9a-0c1d-77be" }, { "takeBytes", 4800000 },
            { "receivingBytes", 2112000 }, { "music", { { "state", "streaming" } } },
            { "cueFeedback", { { "bufferMs", 180 }, { "underruns", 0 }, { "packetLossPercent", 0.4 } } } } },
        { "unavailable", { { "ok", false }, { "error", "Remote session ended. Generate a new code to reconnect." } } },
    };
    for (const bool dark : { false, true })
    {
        PageFixture f;
        onMessageThread([&] {
            // Lives only inside this lambda, while the page lives until the fixture is destroyed.
            QuorvinLookAndFeel lookAndFeel;
            lookAndFeel.palette = QuorvinTheme::makePalette(dark ? AppearanceMode::Dark : AppearanceMode::Light,
                                                            SystemAppearanceSnapshot { ! dark, false, false, false });
            // Comes after the palette is chosen, since it passes that palette's colours on.
            lookAndFeel.syncColours();
            f->setLookAndFeel(&lookAndFeel);
            for (const auto& [name, document] : states)
            {
                f->update(document, true);
                // A selected request enables approve and reject, so the picture shows them in
                // their active form.
                if (std::string(name) == "approval")
                    f->requestsBox.setSelectedId(1, juce::sendNotificationSync);
                // Set without a notification, so the picture shows the switch on while the core is
                // left alone.
                f->streamMusicToggle.setToggleState(std::string(name) == "connected", juce::dontSendNotification);
                juce::Image shot(juce::Image::ARGB, f->getWidth(), f->getHeight(), true);
                {
                    juce::Graphics g(shot);
                    // Lays down the page background first, because the pixel check below tells the
                    // panel from exactly this colour.
                    g.fillAll(lookAndFeel.palette.background);
                    f->paintEntireComponent(g, false);
                }
                // The panels are drawn on the page background in the theme's colours.
                EXPECT_NE(shot.getPixelAt(f->sessionPanel.getCentreX(), f->sessionPanel.getBottom() - 8), lookAndFeel.palette.background)
                    << name;
                if (dir != nullptr)
                {
                    // For example remote-approval-dark.png.
                    const auto file = juce::File(dir).getChildFile(juce::String("remote-") + name + (dark ? "-dark" : "-light") + ".png");
                    file.getParentDirectory().createDirectory();
                    // FileOutputStream appends to an existing file, so an older picture has to go
                    // first.
                    file.deleteFile();
                    juce::FileOutputStream out(file);
                    ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
                    juce::PNGImageFormat().writeImageToStream(shot, out);
                }
            }
            // Detaches the page before the local look and feel is destroyed; a component must not
            // keep pointing to one that is gone.
            f->setLookAndFeel(nullptr);
        });
    }
}
