/*
 * Hosts the five pages under a tab bar and connects them to the processor, the engine and the look
 * and feel. The constructor installs the palette, adds the pages, wires their callbacks and
 * restores the saved size; the destructor stops the timer and the background jobs before the look
 * and feel is detached. One timer drives the polling, with slower work done on every fifth or
 * thirtieth tick. Settings changed by the user are stored in the processor and followed by
 * settingChanged(), while values coming back from it are put into the controls without
 * notification.
 */
#include "editor/PluginEditor.h"

#include "editor/theme/LogoAssets.h"
#include "editor/theme/QuorvinTheme.h"

#include <algorithm>

using QuorvinTheme::Weight;

namespace
{
// text is what the tab button shows. title is the page's accessible title and the button's
// tooltip, so Settings can have an empty text and still be named.
struct TabInfo
{
    const char* text;
    const char* icon;
    const char* style;
    const char* title;
};

// A row's position is its tab index. The pages array in the constructor, page(), settingsTabIndex
// and the literal 1 (Takes) and 2 (Live Mic) in timerCallback() rely on this order, so moving a
// row means changing them all.
const std::array<TabInfo, 5> tabTable { {
    { "Connect", "connect", "tab", "Connect" },
    { "Takes", "takes", "tab", "Takes" },
    { "Live Mic", "live", "tab", "Live Mic" },
    { "", "settings", "icon", "Settings" },
    { "Remote Session", "remote", "tab", "Remote Session" },
} };

constexpr int settingsTabIndex = 3;

// Walks the component tree and stops buttons from taking keyboard focus when clicked. It reaches
// only the children that exist at the time of the call, so the constructor runs it after the pages
// and tab buttons are added; a button created later keeps the default.
void disableClickFocus(juce::Component& component)
{
    if (auto* button = dynamic_cast<juce::Button*>(&component))
        button->setMouseClickGrabsKeyboardFocus(false);
    for (auto* child : component.getChildren())
        disableClickFocus(*child);
}
} // namespace

QuorvinPluginAudioProcessorEditor::QuorvinPluginAudioProcessorEditor(QuorvinPluginAudioProcessor& p)
    : juce::AudioProcessorEditor(p), processorRef(p), takesTab(p), liveMicTab(p), remoteTab(&p.cueTap, &p.takeSync)
{
    // The palette and colours are filled in before setLookAndFeel(), so the components never see a
    // half-prepared theme.
    systemAppearance = getSystemAppearanceSnapshot();
    lookAndFeel.palette = QuorvinTheme::makePalette(processorRef.appearanceMode.load(std::memory_order_acquire), systemAppearance);
    lookAndFeel.syncColours();
    setLookAndFeel(&lookAndFeel);

    tooltipWindow = std::make_unique<juce::TooltipWindow>(this);

    const std::array<juce::Component*, 5> pages { &connectTab, &takesTab, &liveMicTab, &settingsTab, &remoteTab };
    for (size_t i = 0; i < pages.size(); ++i)
        pages[i]->setTitle(tabTable[i].title);
    for (auto* pageComponent : pages)
        addAndMakeVisible(*pageComponent);

    for (int i = 0; i < 5; ++i)
    {
        auto& button = tabButtons[static_cast<size_t>(i)];
        const auto& info = tabTable[static_cast<size_t>(i)];
        button.setButtonText(info.text);
        // i is captured by value, so each button keeps its own index after the loop has ended.
        button.onClick = [this, i] { selectTab(i); };
        setStyle(button, info.style, info.icon);
        button.setTooltip(info.title);
        addAndMakeVisible(button);
    }

    // The look-and-feel was installed before the pages became children, and the framework
    // tells only the children of the moment: controls that build parts of themselves from
    // it (a slider's value box, a combo box's label) would keep what the default one made.
    sendLookAndFeelChange();

    // Leaves one page visible while the rest is set up. The editor has no size yet, so resized()
    // finds it below the minimum and does not overwrite the saved size.
    selectTab(0);

    // These handlers can capture this directly because the pages are members and are destroyed
    // with the editor.
    connectTab.onRefresh = [this] { fetchPairingPayload(); };
    connectTab.onCopyPairingInfo = [this] { copyPairingInfo(); };
    connectTab.onRetryEngine = [this] { startEngine(); };
    connectTab.onPairingDecision = [this](const juce::String& requestId, bool approved) { sendPairingDecision(requestId, approved); };
    takesTab.onPlay = [this] { playPreview(); };
    takesTab.onStop = [this] { stopPreview(); };
    takesTab.onRevealFile = [this] { revealLoadedTake(); };
    takesTab.onRescan = [this] { processorRef.takeLibrary.requestRescan(); };
    liveMicTab.onStartEngine = [this] { startEngine(); };
    liveMicTab.onStopLiveMic = [this] { stopLiveMic(); };
    liveMicTab.onMonitorChanged = [this](bool on)
    {
        // Stored before settingChanged(), so that code reacting to the notice finds the new value.
        // The mute, safe and auto-load handlers below keep the same order.
        processorRef.liveMic.monitor.store(on, std::memory_order_release);
        processorRef.settingChanged();
    };
    liveMicTab.onGainChanged = [this](float gainDb) { setLiveMicGain(gainDb); };
    liveMicTab.onMuteChanged = [this](bool on)
    {
        processorRef.liveMic.muted.store(on, std::memory_order_release);
        processorRef.settingChanged();
    };
    liveMicTab.onSafeChanged = [this](bool on)
    {
        processorRef.liveMic.safe.store(on, std::memory_order_release);
        processorRef.settingChanged();
    };
    liveMicTab.onResetStream = [this] { resetLiveMicStream(); };
    liveMicTab.onCopyDiagnostics = [this] { copyLiveMicDiagnostics(); };
    settingsTab.onRetryEngine = [this] { startEngine(); };
    settingsTab.onOpenFolder = [this] { revealRecordingsFolder(); };
    settingsTab.onRescanLibrary = [this] { processorRef.takeLibrary.requestRescan(); };
    settingsTab.onAutoLoadChanged = [this](bool on)
    {
        processorRef.autoLoad.store(on, std::memory_order_release);
        processorRef.settingChanged();
        // The footer, painted by the editor itself, shows whether auto-load is on.
        repaint();
    };
    settingsTab.onAppearanceChanged = [this](AppearanceMode mode) { applyAppearanceMode(mode); };
    remoteTab.onTakeSyncChanged = [this] { processorRef.settingChanged(); };
    settingsTab.onCopyDiagnostics = [this] { copyEngineDiagnostics(); };

    // Set without notification, so that opening the editor does not report a setting change.
    settingsTab.autoLoadToggle.setToggleState(processorRef.autoLoad.load(std::memory_order_acquire), juce::dontSendNotification);
    settingsTab.setAppearanceMode(processorRef.appearanceMode.load(std::memory_order_acquire));

    processorRef.takeLibrary.addChangeListener(this);

    // Read into locals first, because setSize() below leads to resized(), which writes these same
    // two atomics. Zero or less selects the default size; other values are clamped, so a saved
    // width above maxWidth opens at maxWidth.
    const int savedWidth = processorRef.editorWidth.load(std::memory_order_acquire);
    const int savedHeight = processorRef.editorHeight.load(std::memory_order_acquire);
    const int initialWidth = savedWidth > 0 ? std::clamp(savedWidth, minWidth, maxWidth) : defaultWidth;
    const int initialHeight = savedHeight > 0 ? std::clamp(savedHeight, minHeight, maxHeight) : defaultHeight;
    setResizable(true, true);
    setResizeLimits(minWidth, minHeight, maxWidth, maxHeight);
    setSize(initialWidth, initialHeight);

    syncTakesState();
    fetchPairingPayload();
    // Opens on Takes when the library already holds takes, otherwise on Connect. The size is set
    // by now, so the page fades in at its real bounds.
    selectTab(processorRef.takeLibrary.getTakes().empty() ? 0 : 1);

    disableClickFocus(*this);

    // The desktop's own settings arrive a moment after the editor opens, and whenever they change.
    systemAppearanceWatch.onChange = [this] { followSystemAppearance(); };

    startTimer(timerIntervalMs);

    // Nothing is created for an empty path. This comes last so that the dump object is given an
    // editor that is fully set up.
    if (const auto dumpPath = LayoutDump::requestedPath(); ! dumpPath.empty())
        layoutDump = std::make_unique<LayoutDump>(*this, dumpPath);
}

QuorvinPluginAudioProcessorEditor::~QuorvinPluginAudioProcessorEditor()
{
    // Goes first because it was built on a reference to this editor.
    layoutDump.reset();
    stopTimer();
    // Interrupts running jobs and waits for them without a time limit (-1), so none is still
    // running when the editor's members are destroyed. A job that is slow to react to the
    // interrupt delays closing the editor.
    requestPool.removeAllJobs(true, -1);
    processorRef.takeLibrary.removeChangeListener(this);
    tooltipWindow.reset();
    // The look and feel is a member, so the editor has to let go of it before it is destroyed.
    setLookAndFeel(nullptr);
}

// selectTab() and resized() use the result for 0 to 4 without a null test, so each of those
// indices needs a case here.
juce::Component* QuorvinPluginAudioProcessorEditor::page(int index)
{
    switch (index)
    {
        case 0: return &connectTab;
        case 1: return &takesTab;
        case 2: return &liveMicTab;
        case 3: return &settingsTab;
        case 4: return &remoteTab;
        default: return nullptr;
    }
}

int QuorvinPluginAudioProcessorEditor::headerHeight() const
{
    return std::min(getHeight(), 56);
}

// The header is served first: a height of 70 gives it 56 and leaves 14 for the footer. At 56 or
// less the footer gets 0, not a negative height.
int QuorvinPluginAudioProcessorEditor::footerHeight() const
{
    return std::min(getHeight() - headerHeight(), 28);
}

void QuorvinPluginAudioProcessorEditor::mouseDrag(const juce::MouseEvent&) {}

// A false result from focusHome lets the key travel on to the parent component.
bool QuorvinPluginAudioProcessorEditor::keyPressed(const juce::KeyPress& key)
{
    return focusHome.handleKey(key);
}

// Shows one page, hides the others and marks the matching button as active. An index outside 0 to
// 4 would hide every page and skip the fade.
void QuorvinPluginAudioProcessorEditor::selectTab(int index)
{
    currentTab = index;
    for (int i = 0; i < 5; ++i)
    {
        auto& button = tabButtons[static_cast<size_t>(i)];
        page(i)->setVisible(i == index);
        button.getProperties().set("active", i == index);
        button.repaint();
    }
    // Must come before the fade: resized() cancels all running animations, and it sets the bounds
    // that are passed to the animator below.
    resized();

    if (auto* shown = page(index))
    {
        if (! QuorvinTheme::forComponent(*this).reduceMotion)
        {
            shown->setAlpha(0.0f);
            juce::Desktop::getInstance().getAnimator().animateComponent(shown, shown->getBounds(), 1.0f, 180, false, 1.0, 1.0);
        }
        else
        {
            shown->setAlpha(1.0f);
        }
    }
}

void QuorvinPluginAudioProcessorEditor::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // Smaller sizes are laid out but not remembered, which protects the saved size during
    // construction. selectTab() calls resized() too, so switching tabs also stores the size and
    // calls settingChanged().
    if (w >= minWidth && h >= minHeight)
    {
        processorRef.editorWidth.store(std::min(w, maxWidth), std::memory_order_release);
        processorRef.editorHeight.store(std::min(h, maxHeight), std::memory_order_release);
        processorRef.settingChanged();
    }

    // A running fade carries the bounds it was started with and would pull its page back to them
    // after a resize. Passing true jumps each animation to its end, so a page caught halfway
    // becomes fully opaque.
    juce::Desktop::getInstance().getAnimator().cancelAllAnimations(true);

    const int header = headerHeight();
    const int footer = footerHeight();

    // Anchored to the right edge with a 20 px margin: 56 - 36 = 20. statusPillBounds() measures
    // from this button, so the pill follows it.
    tabButtons[settingsTabIndex].setBounds(w - 56, header / 2 - 18, 36, 36);

    const auto tabFont = QuorvinTheme::font(14.0f, Weight::Medium);
    int x = 188;
    int remaining = std::max(w - 188, 0);
    // Settings is left out because it is placed above. Each tab takes its text width plus 52 px:
    // 60 px of text gives 112, so the next tab starts at 188 + 112 + 4 = 304. remaining counts
    // down from the space right of x = 188, and a tab that finds nothing left gets width 0.
    for (const int i : { 0, 1, 2, 4 })
    {
        auto& button = tabButtons[static_cast<size_t>(i)];
        const int width = std::min(tabFont.getStringWidth(button.getButtonText()) + 52, remaining);
        button.setBounds(x, 0, width, header);
        remaining -= width;
        const int gap = std::min(remaining, 4);
        remaining -= gap;
        x += width + gap;
    }

    // At 1000 x 700 the pages get 968 x 584 at (16, 72). Hidden pages are laid out as well, so
    // they already have the right size when selected.
    const juce::Rectangle<int> pageBounds(16, header + 16, std::max(w - 32, 0), std::max(h - header - footer - 32, 0));
    for (int i = 0; i < 5; ++i)
        page(i)->setBounds(pageBounds);
}

juce::Colour QuorvinPluginAudioProcessorEditor::statusPillColour() const
{
    const auto& p = lookAndFeel.palette;
    // The connected flag is tested before the text, so a connected engine is green whatever the
    // text says.
    if (engineConnected)
        return p.success;
    // Compares the displayed text itself, so rewording it in shownStateText() without changing it
    // here would turn the pill red during startup.
    if (engineStateText == "Starting Engine...")
        return p.warning;
    return p.danger;
}

// Sized to the text and placed 12 px left of the Settings button, so resized() must have
// positioned that button first. With the button at x = 944 and 86 px of text, the pill is 120 wide
// and starts at 944 - 120 - 12 = 812.
juce::Rectangle<int> QuorvinPluginAudioProcessorEditor::statusPillBounds() const
{
    const int h0 = headerHeight();
    const int width = QuorvinTheme::font(12.0f, Weight::Medium).getStringWidth(engineStateText) + 34;
    return { tabButtons[settingsTabIndex].getX() - width - 12, h0 / 2 - 13, width, 26 };
}

// Builds the texts that paint() lays out from the left. Connection, take count and auto-load are
// always there; the "Latest" item is added only when there are takes.
juce::StringArray QuorvinPluginAudioProcessorEditor::footerItems() const
{
    juce::StringArray items;
    if (! engineConnected)
    {
        items.add("Engine not running");
    }
    else if (routes.isEmpty())
    {
        items.add("Local engine on port " + juce::String(enginePort));
    }
    else
    {
        // Only the first route is shown, however many there are.
        const auto [label, host] = ConnectTab::splitRoute(routes[0]);
        items.add(label + "  " + host + ":" + juce::String(enginePort));
    }
    items.add(juce::String(static_cast<int>(takes.size())) + (takes.size() == 1 ? " take" : " takes"));
    items.add(juce::String("Auto-load ") + (processorRef.autoLoad.load(std::memory_order_acquire) ? "on" : "off"));
    // Reads the front element, so the label holds as long as takes is ordered newest first.
    if (! takes.empty())
        items.add("Latest " + juce::Time(takes.front().createdAtMs).formatted("%H:%M"));
    return items;
}

void QuorvinPluginAudioProcessorEditor::paint(juce::Graphics& g)
{
    const QuorvinTheme::ScopedPalette scope(*this);
    const auto& p = QuorvinTheme::current();
    const int w = getWidth();
    const int h = getHeight();

    g.fillAll(p.background);

    const int h0 = std::min(h, 56);
    g.setColour(p.surface);
    g.fillRect(0, 0, w, h0);
    g.setColour(p.hairline);
    g.fillRect(0, h0 - 1, w, 1);

    const int inner = std::max(w - 40, 0);
    const int slot = std::min(inner, 28);
    // The logo keeps its 28 px size and is centred on its slot. When the slot shrinks to 20 px it
    // moves left by (20 - 28) / 2 = -4, to x = 16.
    QuorvinLogo::draw(g,
                      juce::Rectangle<float>(20.0f + static_cast<float>(slot - 28) / 2.0f, static_cast<float>(h0 - 28) / 2.0f, 28.0f, 28.0f),
                      7.0f);
    // Slot, gap and name share at most 140 px: normally 28 + 10, which leaves 102 px for the name
    // from x = 58. The name therefore ends at 160, before the first tab at 188.
    const int brand = std::min(inner, 140);
    const int gap = std::min(brand - slot, 10);
    g.setColour(p.text);
    g.setFont(QuorvinTheme::font(17.0f, Weight::Bold));
    g.drawText("Quorvin", juce::Rectangle<int>(20 + slot + gap, 0, brand - slot - gap, h0), juce::Justification::centredLeft, true);

    QuorvinTheme::drawStatus(g, statusPillBounds(), engineStateText, statusPillColour());

    const int f = std::min(h, 28);
    g.setColour(p.surface);
    g.fillRect(0, h - f, w, f);
    g.setColour(p.hairline);
    g.fillRect(0, h - f, w, 1);

    const auto footerFont = QuorvinTheme::font(12.0f, Weight::Regular);
    g.setFont(footerFont);
    g.setColour(p.textTertiary);
    g.drawText(juce::String("Quorvin ") + QUORVIN_PLUGIN_VERSION, juce::Rectangle<int>(20, h - f, inner, f),
               juce::Justification::centredRight, true);

    // x moves right while remaining shrinks by the same amount, so every gap, separator and text
    // is cut to the space still free and no width goes negative.
    int x = 20;
    int remaining = inner;
    const auto items = footerItems();
    for (int i = 0; i < items.size(); ++i)
    {
        // Between two items go 12 px, a 1 px line and 12 px, 25 in all. The first item has none
        // before it.
        if (i > 0)
        {
            const int gapBefore = std::min(remaining, 12);
            x += gapBefore;
            remaining -= gapBefore;
            const int separator = std::min(remaining, 1);
            if (separator > 0)
            {
                g.setColour(p.hairline);
                g.fillRect(x, h - f + (f - 12) / 2, 1, 12);
            }
            x += separator;
            remaining -= separator;
            const int gapAfter = std::min(remaining, 12);
            x += gapAfter;
            remaining -= gapAfter;
        }
        const int width = std::min(footerFont.getStringWidth(items[i]), remaining);
        if (width > 0)
        {
            g.setColour(p.textSecondary);
            g.drawText(items[i], juce::Rectangle<int>(x, h - f, width, f), juce::Justification::centredLeft, true);
        }
        x += width;
        remaining -= width;
    }
}

void QuorvinPluginAudioProcessorEditor::timerCallback()
{
    // The playhead moves only while the Takes page is selected, and the position falls back to 0
    // unless both the preview flag and the transport say it is playing.
    if (currentTab == 1)
    {
        auto& transport = processorRef.transport;
        const double position =
            (processorRef.previewPlaying.load(std::memory_order_acquire) && transport.isPlaying()) ? transport.getCurrentPosition() : 0.0;
        // Only the strip the playhead passed is repainted, and the readout when it changes.
        takesTab.waveform.movePlayhead(position);
        // The readout follows in steps of at least 0.05 s: from 1.00 a position of 1.03 changes
        // nothing, while 1.06 is taken over and repainted.
        if (std::abs(position - takesTab.playheadSeconds) >= 0.05)
        {
            takesTab.playheadSeconds = position;
            const auto area = takesTab.timeArea.getIntersection(takesTab.getLocalBounds());
            if (! area.isEmpty())
                takesTab.repaint(area);
        }
    }

    ++timerTicks;

    if (timerTicks % 30 == 0)
    {
        // Checked here as well as from systemAppearanceWatch, so a change is picked up on a later
        // tick even if no notification arrives.
        followSystemAppearance();

        // One snapshot serves both the text and the branch below, so the two cannot disagree
        // within a tick.
        const auto snapshot = lifecycleSnapshot();
        const auto previousStateText = engineStateText;
        engineStateText = shownStateText(snapshot);
        // Only the header strip shows this text, so the pages are not redrawn for it.
        if (engineStateText != previousStateText)
            repaint(0, 0, getWidth(), headerHeight());
        if (snapshot.state == static_cast<int32_t>(EngineLifecycleManager::State::Connected))
            checkEngineStatus();
        else
            handleEngineOffline(snapshot);

        fetchPendingPairingRequests();
    }

    // Live Mic status is requested only while its page is selected, six times as often as the
    // engine check.
    if (currentTab == 2 && timerTicks % 5 == 0)
        fetchLiveMicStatus();
}

// The update is deferred to a later message, and the editor may be closed before that message
// runs. The SafePointer is then null and nothing happens.
void QuorvinPluginAudioProcessorEditor::changeListenerCallback(juce::ChangeBroadcaster* source)
{
    if (source != &processorRef.takeLibrary)
        return;
    juce::Component::SafePointer<QuorvinPluginAudioProcessorEditor> safe(this);
    juce::MessageManager::callAsync([safe] {
        if (safe != nullptr)
            safe->syncTakesState();
    });
}

// Applies the palette even if the system settings are unchanged, which a new mode needs;
// followSystemAppearance() skips that case.
void QuorvinPluginAudioProcessorEditor::refreshAppearance()
{
    systemAppearance = getSystemAppearanceSnapshot();
    applyPalette();
}

// The palette is replaced and its colours synchronised before sendLookAndFeelChange(), because
// components read them while handling that call.
void QuorvinPluginAudioProcessorEditor::applyPalette()
{
    const auto mode = processorRef.appearanceMode.load(std::memory_order_acquire);
    lookAndFeel.palette = QuorvinTheme::makePalette(mode, systemAppearance);
    lookAndFeel.syncColours();
    settingsTab.setAppearanceMode(mode);
    sendLookAndFeelChange();
    repaint();
}

// With a fixed mode the desktop's settings are ignored. In Auto the snapshots are compared first,
// so the regular call from the timer costs no repaint when nothing has changed.
void QuorvinPluginAudioProcessorEditor::followSystemAppearance()
{
    if (processorRef.appearanceMode.load(std::memory_order_acquire) != AppearanceMode::Auto)
        return;
    const auto snapshot = getSystemAppearanceSnapshot();
    if (! (snapshot == systemAppearance))
    {
        systemAppearance = snapshot;
        applyPalette();
    }
}

// The mode must be stored before refreshAppearance(), since applyPalette() reads it back from the
// processor.
void QuorvinPluginAudioProcessorEditor::applyAppearanceMode(AppearanceMode mode)
{
    processorRef.appearanceMode.store(mode, std::memory_order_release);
    processorRef.settingChanged();
    refreshAppearance();
}

void QuorvinPluginAudioProcessorEditor::takesChanged()
{
    syncTakesState();
}

// Brings the controls in line with the processor after its settings were replaced. Nothing is
// notified, so restored values are not written back or reported as user changes.
// refreshAppearance() then takes up the restored appearance mode.
void QuorvinPluginAudioProcessorEditor::settingsRestored()
{
    liveMicTab.gainSlider.setValue(processorRef.liveMic.gainDb.load(), juce::dontSendNotification);
    liveMicTab.monitorToggle.setToggleState(processorRef.liveMic.monitor.load(), juce::dontSendNotification);
    liveMicTab.muteToggle.setToggleState(processorRef.liveMic.muted.load(), juce::dontSendNotification);
    liveMicTab.safeToggle.setToggleState(processorRef.liveMic.safe.load(), juce::dontSendNotification);
    settingsTab.autoLoadToggle.setToggleState(processorRef.autoLoad.load(), juce::dontSendNotification);
    refreshAppearance();
}
