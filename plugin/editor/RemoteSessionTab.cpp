/*
 * Runs the remote session page: it polls the engine for a status document, sends the user's
 * create, decision and end operations, and lays out and draws whatever the latest document says.
 * Each request goes through request() to a pool thread and comes back on the message thread in
 * update(), which stores the document, refreshes the controls and repaints if something drawn has
 * changed. resized() and the paint methods read the state from that stored document and step
 * through the same fixed heights, so they must be changed together. The two toggles and the level
 * slider bypass the engine and act directly on the cue tap and the take renderer.
 */
#include "editor/RemoteSessionTab.h"

#include "remote/MusicCueTap.h"
#include "support/OutsideText.h"
#include "playback/TakeSyncRenderer.h"
#include "editor/PooledRequest.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"
#include "editor/requests/RemoteStatus.h"

#include <cmath>

using RemoteStatus::child;
using RemoteStatus::field;
using RemoteStatus::text;
using RemoteStatus::titleCase;

namespace
{
juce::String fromUtf8(const std::string& s)
{
    return OutsideText::fromUtf8(s);
}

// Converts a linear gain to decibels with a floor of -100: 1.0 gives 0 dB and 0.5 about -6 dB. The
// negated comparison sends NaN to the floor too, along with zero and negative gains, so the
// logarithm only sees positive values.
double gainToDb(float gain)
{
    if (! (gain > 0.0f))
        return -100.0;
    return std::max(20.0 * std::log10(static_cast<double>(gain)), -100.0);
}

// Picks the status pill's colour for a session state. A state not named here, such as "waiting" or
// "stopping", gets indigo.
juce::Colour pillColour(const QuorvinTheme::Palette& p, const juce::String& state)
{
    if (state == "connected")
        return p.success;
    if (state == "unavailable")
        return p.danger;
    if (state == "approval")
        return p.warning;
    if (state == "idle")
        return p.textTertiary;
    return p.indigo;
}

void fillHairline(juce::Graphics& g, juce::Rectangle<int> area)
{
    g.setColour(QuorvinTheme::current().hairline);
    g.fillRect(area);
}
} // namespace

// Either pointer may be null: the matching toggle then shows off and its control changes nothing
// in the engine of the plug-in. The objects are not owned here and must outlive the page, because
// the timer reads them on every tick.
RemoteSessionTab::RemoteSessionTab(MusicCueTap* cueTap, TakeSyncRenderer* takeSync)
    : cueTapPointer(cueTap), takeSyncPointer(takeSync)
{
    addAndMakeVisible(takeSyncToggle);
    takeSyncToggle.setEnabled(true);
    takeSyncToggle.setToggleState(takeSyncPointer != nullptr && takeSyncPointer->enabled.load(std::memory_order_acquire),
                                  juce::dontSendNotification);
    takeSyncToggle.setTooltip("Play the loaded take at its recorded song position. Does not insert a Playlist clip.");
    takeSyncToggle.onClick = [this] {
        // The flag is stored before the callback runs, so a listener that reads the renderer finds
        // the new setting.
        if (takeSyncPointer != nullptr)
            takeSyncPointer->enabled.store(takeSyncToggle.getToggleState(), std::memory_order_release);
        if (onTakeSyncChanged)
            onTakeSyncChanged();
    };

    addAndMakeVisible(streamMusicToggle);
    addAndMakeVisible(musicLevelSlider);
    streamMusicToggle.setToggleState(cueTapPointer != nullptr && cueTapPointer->enabled.load(std::memory_order_acquire),
                                     juce::dontSendNotification);
    streamMusicToggle.setEnabled(true);
    streamMusicToggle.setTooltip("Send this plugin's input, before Quorvin return vocals are mixed in");
    streamMusicToggle.onClick = [this] {
        if (cueTapPointer == nullptr)
            return;
        // Switching on takes a fresh enable stamp, so the engine follows this instance.
        cueTapPointer->setEnabled(streamMusicToggle.getToggleState());
    };

    musicLevelSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    musicLevelSlider.setRange(-60.0, 6.0, 0.1);
    musicLevelSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 80, 30);
    musicLevelSlider.setTextValueSuffix(" dB");
    // Shown limited to the range and its steps; a value that differs from the slider's
    // start comes back through the change action and is stored into the tap.
    const float gain = cueTapPointer != nullptr ? cueTapPointer->gain.load(std::memory_order_acquire) : 1.0f;
    // The asynchronous notification arrives after onValueChange has been assigned below. A gain of
    // 0, for example, converts to -100 dB, is limited to -60 dB and is then stored into the tap as
    // -60 dB.
    musicLevelSlider.setValue(gainToDb(gain), juce::sendNotificationAsync);
    musicLevelSlider.setName("Singer music level");
    musicLevelSlider.onValueChange = [this] { setMusicLevel(musicLevelSlider.getValue()); };

    for (auto* button : { &generateCodeButton, &copyCodeButton, &approveSingerButton, &rejectSingerButton, &endSessionButton })
    {
        addAndMakeVisible(*button);
        button->setWantsKeyboardFocus(true);
        button->setTooltip(button->getButtonText());
    }

    addAndMakeVisible(codeLabel);
    codeLabel.setJustificationType(juce::Justification::centred);
    codeLabel.setName("Six-digit Remote Session code");
    codeLabel.setFont(QuorvinTheme::font(44.0f, QuorvinTheme::Weight::Bold).withExtraKerningFactor(0.22f));

    addAndMakeVisible(requestsBox);
    requestsBox.setName("Incoming singer requests");
    requestsBox.setTextWhenNothingSelected("Select an incoming singer");
    requestsBox.onChange = [this] {
        // Item ids start at 1 because a combo box uses 0 for "nothing selected", so id n stands
        // for requestIds[n - 1]. An id outside the list leaves the selection empty, which keeps
        // the decision buttons disabled.
        const int id = requestsBox.getSelectedId();
        selectedRequestId = id >= 1 && static_cast<size_t>(id) <= requestIds.size() ? requestIds[static_cast<size_t>(id - 1)]
                                                                                      : std::string();
        // Feeding the current document back in recomputes which buttons are enabled for the new
        // selection. Its state equals itself and no operation is reported, so an error already on
        // show stays.
        update(statusDocument, false);
    };

    setStyle(generateCodeButton, "primary", nullptr);
    setStyle(approveSingerButton, "primary", nullptr);
    setStyle(endSessionButton, "danger", nullptr);
    copyCodeButton.getProperties().set("icon", "copy");
    streamMusicToggle.getProperties().set("description", "Send this plugin's input, before returned vocals");
    takeSyncToggle.getProperties().set("description", "Play the take at its recorded song position");

    generateCodeButton.onClick = [this] { request("create", "{}"); };
    copyCodeButton.onClick = [this] {
        juce::SystemClipboard::copyTextToClipboard(fromUtf8(text(statusDocument, "code", {})));
    };
    approveSingerButton.onClick = [this] { decide(true); };
    rejectSingerButton.onClick = [this] { decide(false); };
    endSessionButton.onClick = [this] { request("end", "{}"); };

    // Gives the page a valid idle document before the first reply. It comes after the controls are
    // set up, since update() fills, enables and lays them out.
    update({ { "state", "idle" } }, true);
    startTimer(pollIntervalMs);
}

RemoteSessionTab::~RemoteSessionTab()
{
    // The timer goes first so that no tick can queue another status request while the pool is
    // being emptied.
    stopTimer();
    // Asked to stop, a running request gives up within a few tens of milliseconds (it
    // looks every 20 ms), whatever the engine does; its result then finds the page gone.
    remoteRequestPool.removeAllJobs(true, stopWaitMs);
}

// A document without a state, including an empty one, counts as "idle".
juce::String RemoteSessionTab::state() const
{
    return fromUtf8(text(statusDocument, "state", "idle"));
}

// Sends the request's id rather than its row in the list, so the decision names the same singer
// even if the engine's list has changed since it was shown.
void RemoteSessionTab::decide(bool approved)
{
    const nlohmann::json body = { { "approved", approved }, { "requestId", selectedRequestId } };
    request("decision", body.dump());
}

void RemoteSessionTab::setMusicLevel(double valueDb)
{
    if (cueTapPointer == nullptr)
        return;
    cueTapPointer->setGainDb(static_cast<float>(valueDb));
}

// Starts an operation on the pool, or drops it when one of its kind is still in flight. Status
// polls and user operations have separate flags, so a slow poll does not swallow a button press.
// Call it on the message thread.
void RemoteSessionTab::request(const juce::String& operation, const std::string& body)
{
    const bool isStatus = operation == "status";
    const PooledRequest pending(remoteRequestPool, *this, isStatus ? &RemoteSessionTab::statusInFlight : &RemoteSessionTab::operationInFlight);
    if (! pending.claim())
        return;
    // Locks the controls until the operation's reply arrives. This follows the claim because a
    // dropped request has no reply of its own to unlock them. update() enables them again as the
    // new state allows.
    if (! isStatus)
        for (juce::Component* c : std::initializer_list<juce::Component*> { &generateCodeButton, &copyCodeButton, &approveSingerButton,
                                                                          &rejectSingerButton, &endSessionButton, &requestsBox })
            c->setEnabled(false);

    // The job gets its own copies of the operation, the body and the limits, because it runs on a
    // pool thread and must not touch the page.
    pending.send([operation = operation.toStdString(), body, limits = requestLimits] { return RemoteRequestClient(limits).run(operation, body); },
                 [isStatus](RemoteSessionTab& page, const nlohmann::json& result) {
                     page.update(result, ! isStatus);
                     // Counted after the page has taken the answer in. Failures count as well,
                     // since run() turns them into a document.
                     if (isStatus)
                         ++page.statusAnswers;
                 });
}

// Takes in a reply, or the stored document again, and brings the controls into line with it. Only
// a boolean ok that is false marks a failure; a document without ok is accepted. operationResult
// tells a reply to a user's operation from a poll, which decides how long an error stays on show.
void RemoteSessionTab::update(const nlohmann::json& document, bool operationResult)
{
    const auto ok = document.is_object() ? document.find("ok") : document.end();
    if (document.is_object() && ok != document.end() && ok->is_boolean() && ! ok->get<bool>())
    {
        errorText = fromUtf8(text(document, "error", "Remote operation failed."));
        // Replacing the whole document drops the old code and singer requests. ok is true here
        // because requestsBox.onChange passes this document back in: with false it would count as
        // a new failure and the stored error would be overwritten by the default text.
        statusDocument = { { "ok", true }, { "state", "unavailable" } };
    }
    else
    {
        // Compared before statusDocument is replaced below. A poll that repeats the same state
        // keeps the error readable; a change of state or a user operation that succeeds clears it.
        // After a failure, for instance, the first poll reporting "waiting" differs from
        // "unavailable" and removes the message.
        if (operationResult || text(document, "state", "idle") != text(statusDocument, "state", "idle"))
            errorText.clear();
        statusDocument = document.is_object() ? document : nlohmann::json::object();
        const auto reported = text(document, "error", {});
        if (! reported.empty())
            errorText = fromUtf8(reported);
    }

    const auto current = state();
    const auto code = text(statusDocument, "code", {});
    codeLabel.setText(code.empty() ? juce::String("------") : fromUtf8(code), juce::dontSendNotification);
    codeLabel.setVisible(current != "connected");

    const auto nowMs = RemoteStatus::wallClockMs();
    const auto items = RemoteStatus::requestItems(statusDocument, nowMs);
    juce::StringArray labels;
    std::vector<std::string> ids;
    for (const auto& item : items)
    {
        labels.add(item.label);
        ids.push_back(item.requestId);
    }
    // The list is rebuilt only when its items change: a rebuild repaints the box.
    if (! requestsBox.isPopupActive() && (labels != shownRequestLabels || ids != requestIds))
    {
        // Copied first so that the selection can follow the request's id to its new row. If B is
        // selected in A, B and A leaves, B moves from item 2 to item 1 and stays selected; if B
        // leaves, the selection becomes 0 and the id empty. The changes are made without
        // notification because onChange would call update() again.
        const auto previous = selectedRequestId;
        requestsBox.clear(juce::dontSendNotification);
        requestIds.clear();
        int selection = 0;
        for (auto& item : items)
        {
            requestIds.push_back(item.requestId);
            const int n = static_cast<int>(requestIds.size());
            requestsBox.addItem(item.label, n);
            if (item.requestId == previous)
                selection = n;
        }
        requestsBox.setSelectedId(selection, juce::dontSendNotification);
        selectedRequestId = selection > 0 ? requestIds[static_cast<size_t>(selection - 1)] : std::string();
        shownRequestLabels = labels;
    }

    // The flag is already cleared when an operation's own reply gets here, so that reply unlocks
    // the controls. A status reply that arrives during the operation still sees it set and leaves
    // them disabled.
    const bool busy = operationInFlight.load();
    const bool codeLive = current == "waiting" || current == "approval";
    const bool canDecide = codeLive && ! selectedRequestId.empty();
    // A new code can also be requested in the "unavailable" state, so the user can try again after
    // a failure.
    generateCodeButton.setEnabled(! busy && (current == "idle" || current == "unavailable" || codeLive));
    copyCodeButton.setEnabled(! busy && codeLive && fromUtf8(code).length() == 6);
    requestsBox.setEnabled(! busy && codeLive && ! requestIds.empty());
    approveSingerButton.setEnabled(! busy && canDecide);
    rejectSingerButton.setEnabled(! busy && canDecide);
    endSessionButton.setEnabled(! busy && current != "idle" && current != "stopping");

    // Called directly because the state, and not just the size, decides which controls are visible
    // and where they go.
    resized();
    // A status reply that changes nothing the page draws (the document, the error, the
    // code's countdown) repaints nothing; the controls repaint themselves when they change.
    auto drawn = std::make_tuple(statusDocument.dump(), errorText, RemoteStatus::expiryCaption(statusDocument, nowMs));
    if (drawn == drawnFrom)
        return;
    drawnFrom = std::move(drawn);
    repaint();
}

// Reads both flags again so that a change made outside this page shows up in the toggles. No
// notification is sent, as that would run the click handlers and store the value back, with a
// fresh enable stamp for the tap.
void RemoteSessionTab::timerCallback()
{
    takeSyncToggle.setToggleState(takeSyncPointer != nullptr && takeSyncPointer->enabled.load(std::memory_order_acquire),
                                  juce::dontSendNotification);
    streamMusicToggle.setToggleState(cueTapPointer != nullptr && cueTapPointer->enabled.load(std::memory_order_acquire),
                                     juce::dontSendNotification);
    // A hidden page sends no polls. A tick that comes while a poll is still in flight is dropped
    // by the claim in request().
    if (isShowing())
        request("status", "{}");
}

void RemoteSessionTab::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // The link panel takes two fifths of the width, from 260 up to 340: a width of 700 gives 280
    // and one of 1000 gives 340. At 650 the fraction is exactly 260, so the width does not jump at
    // the threshold.
    int linkWidth = w > 649 ? std::min(w * 2 / 5, 340) : 260;
    linkWidth = std::min(linkWidth, w);
    linkPanel = { w - linkWidth, 0, linkWidth, h };
    // The gap shrinks before the session panel's width could become negative: at a width of 270
    // the link panel takes 260, the gap 10 and the session panel 0.
    const int gap = std::min(w - linkWidth, 16);
    sessionPanel = { 0, 0, w - linkWidth - gap, h };

    const bool connected = state() == "connected";
    streamMusicToggle.setVisible(connected);
    musicLevelSlider.setVisible(connected);
    for (juce::Component* c : std::initializer_list<juce::Component*> { &generateCodeButton, &copyCodeButton, &approveSingerButton,
                                                                      &rejectSingerButton, &requestsBox, &codeLabel })
        c->setVisible(! connected);
    takeSyncToggle.setVisible(true);
    endSessionButton.setVisible(true);

    auto link = linkPanel.reduced(20);
    link.removeFromTop(40);
    link.removeFromTop(16);
    // Matches paintLinkPanel(): 64 for the notice and 12 of space below the toggle, whose 52 high
    // row starts at the hairline drawn there.
    link.removeFromBottom(76);
    takeSyncToggle.setBounds(link.removeFromBottom(52));

    auto body = sessionPanel.reduced(20);
    body.removeFromTop(40);
    body.removeFromTop(16);
    // The description's 40 and the 12 below it in paintSessionPanel().
    body.removeFromTop(52);

    if (connected)
    {
        // Skips what paintSessionPanel() draws above the toggle: rows and hairlines of 40 + 1 +
        // 40, then 16 + 1 + 20 down to the "Cue mix" label and 16 for the label, which makes 134,
        // plus 8 of space.
        body.removeFromTop(142);
        streamMusicToggle.setBounds(body.removeFromTop(52));
        body.removeFromTop(4);
        musicLevelSlider.setBounds(body.removeFromTop(28));
        // The button sits at the bottom edge and gets lower when less than 32 is left, so it does
        // not reach up over the slider.
        const int buttonHeight = std::min(32, body.getHeight());
        endSessionButton.setBounds(body.getX(), body.getBottom() - buttonHeight, std::min(body.getWidth(), 140), buttonHeight);
        return;
    }

    const auto well = body.removeFromTop(84);
    codeLabel.setBounds(sessionPanel.getX() + 40, well.getY(), std::max(sessionPanel.getWidth() - 80, 0), well.getHeight());
    // Leaves room for the painted expiry caption, which ends 26 below the well, and 16 more before
    // the buttons.
    body.removeFromTop(42);
    auto codeRow = body.removeFromTop(32);
    generateCodeButton.setBounds(codeRow.removeFromLeft(150));
    codeRow.removeFromLeft(8);
    copyCodeButton.setBounds(codeRow.removeFromLeft(std::min(130, codeRow.getWidth())));
    // With the 42 and 32 above, the box starts 143 below the well. The painted "Incoming requests"
    // label ends at 6 + 20 + 72 + 1 + 20 + 16 = 135, which leaves 8 between them.
    body.removeFromTop(69);
    requestsBox.setBounds(body.removeFromTop(36));
    body.removeFromTop(12);
    auto decisionRow = body.removeFromTop(32);
    approveSingerButton.setBounds(decisionRow.removeFromLeft(150));
    decisionRow.removeFromLeft(8);
    rejectSingerButton.setBounds(decisionRow.removeFromLeft(std::min(100, decisionRow.getWidth())));
    endSessionButton.setBounds(decisionRow.removeFromRight(std::min(130, decisionRow.getWidth())));
}

void RemoteSessionTab::paint(juce::Graphics& g)
{
    // Stays in scope for the whole paint, as the helper methods called below read
    // QuorvinTheme::current() themselves.
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& p = QuorvinTheme::current();
    // Setting a colour the label already has does nothing, so doing this in every paint does not
    // lead to endless repainting.
    codeLabel.setColour(juce::Label::textColourId, p.text);

    const auto current = state();
    QuorvinTheme::drawPanel(g, sessionPanel);
    QuorvinTheme::drawPanel(g, linkPanel);
    paintSessionPanel(g, current);
    paintLinkPanel(g, current);
}

// Draws the panel's text and lines around the controls that resized() places, cutting pieces from
// the top in the same order. A height changed here needs the matching change there, or the labels
// run into the controls.
void RemoteSessionTab::paintSessionPanel(juce::Graphics& g, const juce::String& current)
{
    const auto& p = QuorvinTheme::current();
    auto content = sessionPanel.reduced(20);

    auto header = content.removeFromTop(40);
    const auto pillText = titleCase(current);
    // The pill is as wide as its text plus 34, so it is measured first and the title gets what
    // remains of the header.
    const int pillWidth = QuorvinTheme::font(12.0f, QuorvinTheme::Weight::Medium).getStringWidth(pillText) + 34;
    const auto pillPiece = header.removeFromRight(std::min(pillWidth, header.getWidth()));
    QuorvinTheme::drawStatus(g, pillPiece.withSizeKeepingCentre(pillPiece.getWidth(), 26), pillText, pillColour(p, current));
    header.removeFromRight(12);
    QuorvinTheme::drawPanelHeader(g, header, "Remote Session", "Record a singer anywhere. Their takes arrive straight in Takes.");

    content.removeFromTop(16);
    g.setColour(p.textSecondary);
    g.setFont(QuorvinTheme::font(13.5f, QuorvinTheme::Weight::Regular));
    g.drawFittedText(RemoteStatus::description(current), content.removeFromTop(40), juce::Justification::topLeft, 2);
    content.removeFromTop(12);

    if (current == "connected")
    {
        QuorvinTheme::drawValueRow(g, content.removeFromTop(40), "Singer", fromUtf8(text(statusDocument, "phoneName", "Singer")),
                                   juce::Colour(), false);
        fillHairline(g, content.removeFromTop(1));
        QuorvinTheme::drawValueRow(g, content.removeFromTop(40), "Security code", fromUtf8(text(statusDocument, "securityCode", {})),
                                   p.indigo, true);
        content.removeFromTop(16);
        fillHairline(g, content.removeFromTop(1));
        content.removeFromTop(20);
        QuorvinTheme::drawSectionLabel(g, content.removeFromTop(16), "Cue mix");
        return;
    }

    QuorvinTheme::drawWell(g, content.removeFromTop(84).toFloat(), 10.0f);
    content.removeFromTop(6);
    g.setColour(p.textTertiary);
    g.setFont(QuorvinTheme::font(12.5f, QuorvinTheme::Weight::Regular));
    g.drawText(RemoteStatus::expiryCaption(statusDocument, RemoteStatus::wallClockMs()), content.removeFromTop(20),
               juce::Justification::centred, false);
    // Passes over the row of code buttons, which lies between 42 and 74 below the well, and puts
    // the hairline at 98.
    content.removeFromTop(72);
    fillHairline(g, content.removeFromTop(1));
    content.removeFromTop(20);
    QuorvinTheme::drawSectionLabel(g, content.removeFromTop(16), "Incoming requests");
}

// Works inwards from both ends: the link rows and the progress bar from the top, the notice and
// the toggle's row from the bottom. The error box comes last and gets only the space between them.
void RemoteSessionTab::paintLinkPanel(juce::Graphics& g, const juce::String&)
{
    const auto& p = QuorvinTheme::current();
    auto content = linkPanel.reduced(20);
    QuorvinTheme::drawPanelHeader(g, content.removeFromTop(40), "Link health", "Direct peer-to-peer connection");
    content.removeFromTop(16);

    for (const auto& row : RemoteStatus::linkRows(statusDocument))
    {
        const auto colour = row.tone == RemoteStatus::LinkRow::Tone::Absent   ? p.textTertiary
                            : row.tone == RemoteStatus::LinkRow::Tone::Indigo ? p.indigo
                                                                              : juce::Colour();
        QuorvinTheme::drawValueRow(g, content.removeFromTop(36), row.label, row.value, colour, false);
    }

    if (const auto percent = RemoteStatus::receivingPercent(statusDocument))
    {
        content.removeFromTop(12);
        QuorvinTheme::drawValueRow(g, content.removeFromTop(24), "Receiving take", juce::String(*percent) + "%", p.accent, false);
        const auto track = content.removeFromTop(6).toFloat();
        g.setColour(p.well);
        g.fillRoundedRectangle(track, 3.0f);
        // Only the bar is limited; the text above shows the reported number. On a track 300 wide,
        // 50 fills 150, and 130 fills the whole track while the text reads 130%.
        const auto filled = static_cast<float>(juce::jlimit(0LL, 100LL, *percent));
        g.setColour(p.accent);
        g.fillRoundedRectangle(track.withWidth(track.getWidth() * filled / 100.0f), 3.0f);
    }

    g.setColour(p.textTertiary);
    g.setFont(QuorvinTheme::font(12.0f, QuorvinTheme::Weight::Regular));
    g.drawFittedText("HTTPS signalling exchanges connection details only. No audio relay or cloud storage. "
                     "Some firewall/NAT networks can't connect directly.",
                     content.removeFromBottom(64), juce::Justification::bottomLeft, 4);
    // Reserves the toggle's row and draws only its top edge, so the error box below cannot cover
    // the toggle.
    content.removeFromBottom(12);
    fillHairline(g, content.removeFromBottom(52).withHeight(1));

    if (errorText.isNotEmpty())
    {
        content.removeFromTop(16);
        // The piece is cut from what is left, so in a low window the box becomes shorter instead
        // of covering the notice.
        const auto box = content.removeFromTop(72);
        g.setColour(p.danger.withAlpha(static_cast<juce::uint8>(0x1A)));
        g.fillRoundedRectangle(box.toFloat(), 8.0f);
        g.setColour(p.danger);
        g.setFont(QuorvinTheme::font(13.0f, QuorvinTheme::Weight::Regular));
        g.drawFittedText(errorText, box.reduced(12, 8), juce::Justification::topLeft, 3);
    }
}
