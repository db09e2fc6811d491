/*
 * Runs the Live Mic page. Each status record handed to updateStatus() is combined with the
 * shared-memory header this instance can see to choose one page state, and that state decides
 * which controls show. While the page is showing and the stream runs, a timer steps the meters,
 * copies the scope from processor.liveMic and repaints the live card. Control changes leave
 * through the owner's callbacks, while stored settings are loaded into the controls without
 * notification. resized() fixes the rectangles and control positions that paint() draws around, so
 * the two must be changed together.
 */
#include "editor/LiveMicTab.h"

#include "livemic/LiveMicMonitorSource.h"
#include "processor/PluginProcessor.h"
#include "editor/requests/LiveMicDiagnostics.h"
#include "editor/LiveMicDiagnosticsPanel.h"
#include "editor/theme/QuorvinLookAndFeel.h"
#include "editor/theme/QuorvinTheme.h"
#include "LiveMicIPC.h"

#include <algorithm>
#include <cstring>

using QuorvinTheme::Weight;

namespace
{
// Compares the four magic bytes, then the version, then the sample rate. The chain stops at the
// first mismatch, so the rate is read only once magic and version agree. updateStatus() turns a
// false result into RestartRequired.
bool headerMatches(const LiveMicIPC::SharedData& h)
{
    return std::memcmp(h.magic, LiveMicIPC::kMagic, 4) == 0 && h.version == LiveMicIPC::kVersion
           && h.sampleRate.load(std::memory_order_relaxed) == LiveMicIPC::kSampleRate;
}

// Used by both resized() and paint(). The 56 px that resized() takes off the top of each card
// brings its content to y = 20 + 56 = 76, the value of contentTop, so these numbers have to change
// together.
constexpr int cardInset = 20;
constexpr int contentTop = 76; // card inset, 40 px header, 16 px gap
} // namespace

// Each handler tests its callback when the event arrives, so the owner can assign callbacks after
// construction and an unset one does nothing.
LiveMicTab::LiveMicTab(QuorvinPluginAudioProcessor& p) : processor(p)
{
    setStyle(retryEngineButton, "primary", "refresh");
    retryEngineButton.onClick = [this] {
        if (onStartEngine)
            onStartEngine();
    };
    addChildComponent(retryEngineButton);

    monitorToggle.getProperties().set("description", "Send phone audio to this plugin's output");
    muteToggle.getProperties().set("description", "Silence the monitor, keep the stream running");
    safeToggle.getProperties().set("description", "Limit the output level to protect your ears");

    monitorToggle.onClick = [this] {
        if (onMonitorChanged)
            onMonitorChanged(monitorToggle.getToggleState());
    };
    addAndMakeVisible(monitorToggle);
    muteToggle.onClick = [this] {
        if (onMuteChanged)
            onMuteChanged(muteToggle.getToggleState());
    };
    addAndMakeVisible(muteToggle);
    safeToggle.setToggleState(true, juce::dontSendNotification);
    safeToggle.onClick = [this] {
        if (onSafeChanged)
            onSafeChanged(safeToggle.getToggleState());
    };
    addAndMakeVisible(safeToggle);

    gainSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    gainSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 72, 24);
    gainSlider.setRange(-60.0, 6.0, 0.1);
    // Set without notification: opening the page must not write the slider's value (snapped
    // to its steps and range) back into the monitor source's stored gain.
    gainSlider.setValue(-12.0, juce::dontSendNotification);
    gainSlider.setTextValueSuffix(" dB");
    // A double-click, or a click with Alt held, sets 0 dB and not the -12 dB placed above. It
    // counts as a user change, so it goes out through onGainChanged.
    gainSlider.setDoubleClickReturnValue(true, 0.0, juce::ModifierKeys::altModifier);
    gainSlider.onValueChange = [this] {
        if (onGainChanged)
            onGainChanged(static_cast<float>(gainSlider.getValue()));
    };
    addAndMakeVisible(gainSlider);

    setStyle(resetButton, "secondary", "refresh");
    resetButton.setTooltip("Flush buffers and resynchronise the stream");
    resetButton.onClick = [this] {
        if (onResetStream)
            onResetStream();
    };
    addAndMakeVisible(resetButton);

    setStyle(stopButton, "danger", nullptr);
    stopButton.onClick = [this] {
        if (onStopLiveMic)
            onStopLiveMic();
    };
    addChildComponent(stopButton);

    setStyle(copyButton, "ghost", "copy");
    copyButton.setTooltip("Copy diagnostics to the clipboard");
    copyButton.onClick = [this] {
        if (onCopyDiagnostics)
            onCopyDiagnostics();
    };
    addAndMakeVisible(copyButton);

    setStyle(diagnosticsButton, "ghost", nullptr);
    diagnosticsButton.onClick = [this] { openDiagnosticsPanel(); };
    addAndMakeVisible(diagnosticsButton);

    // A stored gain outside the slider's range shows at the slider's end; the source keeps it.
    auto& source = processor.liveMic;
    // These four reads replace the provisional values set above (-12 dB, Safe monitoring on), so
    // the controls open on what the monitor source holds.
    gainSlider.setValue(static_cast<double>(source.gainDb.load()), juce::dontSendNotification);
    monitorToggle.setToggleState(source.monitor.load(), juce::dontSendNotification);
    muteToggle.setToggleState(source.muted.load(), juce::dontSendNotification);
    safeToggle.setToggleState(source.safe.load(), juce::dontSendNotification);

    // pageState starts as EngineOffline, so this hides every control except Retry Engine until
    // updateStatus() chooses another state.
    updateControlVisibility();
}

// The call-out is not a child of this page, so it has to be dismissed here. The pointer is already
// null if the user closed the box.
LiveMicTab::~LiveMicTab()
{
    stopTimer();
    if (diagnosticsBox != nullptr)
        diagnosticsBox->dismiss();
}

juce::String LiveMicTab::getStateText() const
{
    // BridgeUnavailable and RestartRequired have no fixed wording here; the monitor source
    // supplies it. The result also goes into the accessibility description and the diagnostics
    // report.
    switch (pageState)
    {
        case State::EngineOffline: return "Engine Offline";
        case State::Ready: return "Ready";
        case State::Live: return "Live";
        case State::TimedOut: return "Timed Out";
        case State::BridgeUnavailable:
        case State::RestartRequired: return processor.liveMic.getSharedMemoryStatusText();
    }
    // Reached only when pageState holds a value outside the enum, since every enumerator returns
    // above.
    return "Error";
}

void LiveMicTab::updateStatus(const LiveMicStatusData& record)
{
    // A reply that changes neither the record nor the state changes no pixel of the page.
    const bool unchanged = record == status;
    // The comparison above and this copy must be made before status and pageState are overwritten;
    // the repaint test at the end needs the old values.
    const auto previousState = pageState;
    status = record;

    // A named local, so that the header stays mapped while the checks below read it.
    const LiveMicMonitorSource::HeaderView view(processor.liveMic);
    const auto* header = view.get();
    // The order ranks the causes: a missing engine outranks everything, then a missing or
    // mismatched ring, and only then the stream itself. "timed_out" is tested before isStreaming,
    // so such a record shows Timed Out and not Ready even when it no longer streams. A streaming
    // record is Live up to and including 3000 ms since the last packet; 3001 gives Timed Out.
    if (! status.engineConnected)
        pageState = State::EngineOffline;
    else if (header == nullptr)
        pageState = State::BridgeUnavailable;
    else if (status.ipcExpectedVersion >= 1 && ! status.ipcValid)
        pageState = State::RestartRequired;
    else if (! headerMatches(*header))
        pageState = State::RestartRequired;
    else if (status.state == "timed_out")
        pageState = State::TimedOut;
    else if (! status.isStreaming)
        pageState = State::Ready;
    else
        pageState = status.lastPacketAgeMs > 3000 ? State::TimedOut : State::Live;

    applyMeterTimerRule();

    // The meter timer has just been stopped, so nothing else would bring the level down. The scope
    // is refreshed too, and becomes zeros once the ring is inactive.
    if (! status.isStreaming)
    {
        meters.reset();
        copyScope();
    }

    updateControlVisibility();

    juce::String description = "Live Mic " + getStateText();
    // packetLossPercent is treated as a fraction despite its name: 0.0123 is read out as 1.2
    // percent.
    if (status.isStreaming)
        description << ". Latency " << juce::String(status.estimatedLatencyMs) << " milliseconds, packet loss "
                    << juce::String(static_cast<double>(status.packetLossPercent) * 100.0, 1) << " percent.";
    else
        description << ".";
    setDescription(description);

    if (isShowing() && ! (unchanged && pageState == previousState))
        repaint();
}

// Stop Live Mic stays available in TimedOut as well as Live, so a stalled stream can still be
// ended. Retry Engine and the seven controls in the list are never visible together.
void LiveMicTab::updateControlVisibility()
{
    const bool offline = pageState == State::EngineOffline;
    retryEngineButton.setVisible(offline);
    stopButton.setVisible(pageState == State::Live || pageState == State::TimedOut);
    for (juce::Component* c : std::initializer_list<juce::Component*> { &monitorToggle, &muteToggle, &safeToggle, &gainSlider,
                                                                        &resetButton, &copyButton, &diagnosticsButton })
        c->setVisible(! offline);
}

void LiveMicTab::applyMeterTimerRule()
{
    if (isShowing() && status.isStreaming)
        startTimer(meterIntervalMs);
    else
        stopTimer();
}

// Called for a change to this component's own visibility, such as a tab switch. A hidden parent is
// caught in timerCallback().
void LiveMicTab::visibilityChanged()
{
    applyMeterTimerRule();
}

void LiveMicTab::copyScope()
{
    auto& source = processor.liveMic;
    const LiveMicMonitorSource::HeaderView view(source);
    const auto* header = view.get();
    // Without a header, or with bit 0 of activeFlag clear, the loop writes a flat line in place of
    // old samples.
    const bool active = header != nullptr && (header->activeFlag.load(std::memory_order_acquire) & 1u) != 0;
    for (size_t i = 0; i < 128; ++i)
    {
        const float v = active ? static_cast<float>(source.scope[i]) : 0.0f;
        // Each of the 128 source values fills two neighbouring slots: scope[5] lands in
        // scopePoints[10] and scopePoints[11].
        scopePoints[2 * i] = v;
        scopePoints[2 * i + 1] = v;
    }
}

void LiveMicTab::timerCallback()
{
    // isShowing() also turns false when a parent is hidden, which does not call
    // visibilityChanged() here, so the timer stops itself. The next streaming record starts it
    // again if the page is showing.
    if (! isShowing() || ! status.isStreaming)
    {
        stopTimer();
        return;
    }

    auto& source = processor.liveMic;
    // The last record says streaming but no header is mapped, so whoever waits on readerWake is
    // woken, again on each tick until a header appears.
    if (source.header.load(std::memory_order_acquire) == nullptr)
        source.readerWake.notify_all();

    // Fall rates and hold counts are per call, so a second caller or another interval would change
    // how the meters move.
    meters.tick(static_cast<float>(source.peakDb), static_cast<float>(source.rmsDb));
    copyScope();

    const auto area = livePanelBounds.getIntersection(getLocalBounds());
    if (! area.isEmpty())
        repaint(area);
}

std::unique_ptr<juce::AccessibilityHandler> LiveMicTab::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler>(*this, juce::AccessibilityRole::group);
}

// Example at 900 x 500: the monitor card takes 340 px from x = 560 and the live card gets 544
// after a 16 px gap. The monitor card is served first: at w = 345 only 5 px remain, the gap takes
// them and the live card has no width.
void LiveMicTab::resized()
{
    const int w = getWidth();
    const int h = getHeight();

    const int monitorWidth = std::min(w, 340);
    monitorPanelBounds = { w - monitorWidth, 0, monitorWidth, h };
    const int rest = w - monitorWidth;
    livePanelBounds = { 0, 0, std::max(rest - std::min(rest, 16), 0), h };

    // Fixed rows come off the top and bottom, and the waveform takes what is left. At height 500
    // the statistics start at y = 408, the level row at 328, and the waveform runs from 76 to 312.
    auto live = livePanelBounds.reduced(cardInset);
    live.removeFromTop(56);
    statsBounds = live.removeFromBottom(72);
    live.removeFromBottom(20);
    levelBounds = live.removeFromBottom(60);
    live.removeFromBottom(16);
    scopeBounds = live;

    auto content = monitorPanelBounds.reduced(cardInset);
    const int wc = content.getWidth();
    const int buttonHeight = std::min(content.getHeight(), 32);
    const int diagnosticsWidth = std::min(wc, 120);
    // Copy gives way before Diagnostics: a content width of 180 leaves it 60 px, and 120 or less
    // leaves it none.
    const int copyWidth = std::max(std::min(wc - 120, 88), 0);
    diagnosticsButton.setBounds(content.getX(), content.getBottom() - buttonHeight, diagnosticsWidth, buttonHeight);
    copyButton.setBounds(content.getRight() - copyWidth, content.getBottom() - buttonHeight, copyWidth, buttonHeight);
    // paint() gives the offline message at most 48 px from contentTop, so it ends by y = 124 and
    // the button starts 16 px below.
    retryEngineButton.setBounds(content.getX(), 140, wc, 32);

    auto stack = content;
    stack.removeFromTop(56);
    gainLabelBounds = stack.removeFromTop(18);
    stack.removeFromTop(6);
    gainSlider.setBounds(stack.removeFromTop(28));
    stack.removeFromTop(18);
    for (auto* toggle : { &monitorToggle, &muteToggle, &safeToggle })
    {
        // This 1 px row holds the hairline that paint() draws at getY() - 1. The toggles end up at
        // y = 147, 204 and 261.
        stack.removeFromTop(1);
        toggle->setBounds(stack.removeFromTop(56));
    }
    stack.removeFromTop(20);
    auto row = stack.removeFromTop(32);
    resetButton.setBounds(row.removeFromLeft((wc - 8) / 2));
    row.removeFromLeft(8);
    stopButton.setBounds(row);
}

void LiveMicTab::paint(juce::Graphics& g)
{
    // Declared before current() is called and held to the end of the function, so that all the
    // drawing below uses this page's palette.
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& p = QuorvinTheme::current();

    QuorvinTheme::drawPanel(g, livePanelBounds);
    QuorvinTheme::drawPanel(g, monitorPanelBounds);

    LiveMicMonitorDisplay::paint(g, *this);

    const auto content = monitorPanelBounds.reduced(cardInset);
    QuorvinTheme::drawPanelHeader(g, content.withHeight(std::min(content.getHeight(), 40)), "Monitor",
                                  "Use headphones to avoid feedback.");

    // The gain slider and toggles are hidden in this state, so their label and hairlines must not
    // be drawn either; hence the early return.
    if (pageState == State::EngineOffline)
    {
        const int remaining = std::max(content.getBottom() - contentTop, 0);
        g.setColour(p.textSecondary);
        g.setFont(QuorvinTheme::font(13.0f, Weight::Regular));
        g.drawFittedText("Live Mic needs the Quorvin engine. It normally starts on its own; retry if it doesn't.",
                         { content.getX(), contentTop, content.getWidth(), std::min(remaining, 48) }, juce::Justification::topLeft, 3);
        return;
    }

    g.setColour(p.textSecondary);
    g.setFont(QuorvinTheme::font(12.0f, Weight::Medium));
    g.drawText("Output gain", gainLabelBounds, juce::Justification::centredLeft, true);

    g.setColour(p.hairline);
    for (const int y : { monitorToggle.getY() - 1, muteToggle.getY() - 1, safeToggle.getY() - 1, safeToggle.getBottom() })
        g.fillRect(monitorToggle.getX(), y, monitorToggle.getWidth(), 1);
}

juce::String LiveMicTab::buildDiagnosticsText() const
{
    auto& source = processor.liveMic;
    const LiveMicMonitorSource::HeaderView view(source);  // the header stays mapped until the text is built
    LiveMicDiagnostics::Inputs inputs { status };
    inputs.stateText = getStateText();
    // Taken from the slider and not from the source, so a stored gain of 10 dB is reported as the
    // slider's upper limit, 6 dB.
    inputs.monitorGainDb = gainSlider.getValue();
    inputs.safeMonitoring = safeToggle.getToggleState();
    inputs.header = view.get();
    inputs.sharedMemoryStatus = source.getSharedMemoryStatusText();
    inputs.ipcFileSize = source.getIpcFileSize();
    inputs.blockTooLarge = processor.blockTooLarge.load(std::memory_order_acquire);
    inputs.timestamp = LiveMicDiagnostics::timestampNow();
    return LiveMicDiagnostics::build(inputs);
}

// The report is built once, when the panel opens, so an open panel keeps the values of that
// moment.
void LiveMicTab::openDiagnosticsPanel()
{
    if (diagnosticsBox != nullptr)
        diagnosticsBox->dismiss();

    // The panel can still exist after the page is gone, so its copy action goes through a
    // SafePointer and not through this.
    juce::Component::SafePointer<LiveMicTab> self(this);
    auto panel = std::make_unique<LiveMicDiagnosticsPanel>(buildDiagnosticsText(), [self] {
        if (self != nullptr && self->onCopyDiagnostics)
            self->onCopyDiagnostics();
    });

    // Inside an editor the target area must be in the editor's coordinates, because the box
    // becomes its child. Without a parent it must be in screen coordinates.
    if (auto* editor = findParentComponentOfClass<juce::AudioProcessorEditor>())
        diagnosticsBox = &juce::CallOutBox::launchAsynchronously(
            std::move(panel), editor->getLocalArea(&diagnosticsButton, diagnosticsButton.getLocalBounds()), editor);
    else
        diagnosticsBox = &juce::CallOutBox::launchAsynchronously(std::move(panel), diagnosticsButton.getScreenBounds(), nullptr);
}
