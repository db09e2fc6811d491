/*
 * Turns the editor's component tree into JSON text and rewrites a file whenever that text differs
 * from the last one. A timer and the mouse listener's async updates both end in write(), which
 * calls describe() and compares the result with the text it kept. describe() walks the tree once:
 * kindOf() decides which components are listed and pathOf() builds their ids. The fields after the
 * walk refer to controls by those ids, so they can only be filled once it is done. The serial is
 * added after the comparison, as it would otherwise make every text look new.
 */
#include "editor/LayoutDump.h"

#include "editor/WaveformComponent.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <utility>

namespace
{
constexpr int intervalMs = 50;
constexpr int animatingIntervalMs = 10;

/** What a test calls a control, or nothing for a component that is none. */
const char* kindOf(const juce::Component& c, const juce::Component& editor)
{
    if (dynamic_cast<const WaveformComponent*>(&c) != nullptr)
        return "waveform";
    if (auto* button = dynamic_cast<const juce::Button*>(&c))
    {
        // Asked before the toggle test: a button placed directly on the editor is a tab whatever
        // its class.
        if (button->getParentComponent() == &editor)
            return "tab";
        return dynamic_cast<const juce::ToggleButton*>(&c) != nullptr ? "toggle" : "button";
    }
    if (auto* text = dynamic_cast<const juce::TextEditor*>(&c))
        return text->isReadOnly() ? "text" : "field";
    // A label nobody can edit is only a caption, so it gets no kind and is not listed.
    if (auto* label = dynamic_cast<const juce::Label*>(&c))
        return label->isEditableOnSingleClick() || label->isEditableOnDoubleClick() ? "field" : nullptr;
    if (dynamic_cast<const juce::Slider*>(&c) != nullptr)
        return "slider";
    if (dynamic_cast<const juce::ComboBox*>(&c) != nullptr)
        return "combo";
    if (dynamic_cast<const juce::ListBox*>(&c) != nullptr)
        return "list";
    // Without a kind a component is left out of the list and of the paths of controls inside it,
    // but the walk still goes on to its children.
    return nullptr;
}

// The first non-empty of component ID, name, button text, tooltip and title wins, then a word for
// the class, so the result is never empty. An ID or name comes before the button's text, so a
// control that has one keeps its label when its text changes.
juce::String ownLabel(juce::Component& c)
{
    if (c.getComponentID().isNotEmpty())
        return c.getComponentID();
    if (c.getName().isNotEmpty())
        return c.getName();
    if (auto* button = dynamic_cast<juce::Button*>(&c))
    {
        if (button->getButtonText().isNotEmpty())
            return button->getButtonText();
        if (button->getTooltip().isNotEmpty())
            return button->getTooltip();
    }
    if (auto* tip = dynamic_cast<juce::SettableTooltipClient*>(&c))
        if (tip->getTooltip().isNotEmpty())
            return tip->getTooltip();
    if (c.getTitle().isNotEmpty())
        return c.getTitle();
    if (dynamic_cast<const WaveformComponent*>(&c) != nullptr)
        return "waveform";
    if (dynamic_cast<const juce::Slider*>(&c) != nullptr)
        return "slider";
    // A label that is a slider's direct child is its value box, which gives paths ending in
    // "slider/value".
    if (dynamic_cast<const juce::Label*>(&c) != nullptr)
        return dynamic_cast<const juce::Slider*>(c.getParentComponent()) != nullptr ? "value" : "label";
    if (dynamic_cast<const juce::ListBox*>(&c) != nullptr)
        return "list";
    return "control";
}

/** "Takes/Drag to DAW", "tab/Connect", "Live Mic/slider/value": the page (or "tab" for the
    editor's own buttons), the labels of the controls the control is part of (a slider's
    value box is part of the slider), and the control's own label. */
juce::String pathOf(juce::Component& c, const juce::Component& editor)
{
    // Built from the inside out: the control's own label goes in first and each ancestor's label
    // is put before it.
    juce::StringArray parts;
    parts.add(ownLabel(c));
    for (auto* at = c.getParentComponent(); at != nullptr && at != &editor; at = at->getParentComponent())
    {
        // The editor's direct child is the page, so the path is complete here. For a value box the
        // parts grow from "value" to "slider", "value" and then to "Live Mic", "slider", "value".
        if (at->getParentComponent() == &editor)
        {
            parts.insert(0, at->getTitle().isNotEmpty() ? at->getTitle() : ownLabel(*at));
            return parts.joinIntoString("/");
        }
        // Containers that are no controls add nothing, so a panel put around some controls leaves
        // their ids as they were.
        if (kindOf(*at, editor) != nullptr)
            parts.insert(0, ownLabel(*at));
    }
    // Reached when the control's parent is the editor itself, as the loop then ends before its
    // first turn.
    parts.insert(0, "tab");
    return parts.joinIntoString("/");
}

std::string utf8(const juce::String& s)
{
    return s.toStdString();
}
} // namespace

LayoutDump::LayoutDump(juce::Component& e, std::string file) : editor(e), path(std::move(file))
{
    // A global listener hears presses on every component, so controls made later need no
    // registration of their own. The desktop keeps a plain pointer, which the destructor has to
    // take back.
    juce::Desktop::getInstance().addGlobalMouseListener(this);
    startTimer(intervalMs);
}

LayoutDump::~LayoutDump()
{
    // The timer and any pending update are stopped first, so that write() cannot run on an object
    // being taken apart.
    stopTimer();
    cancelPendingUpdate();
    juce::Desktop::getInstance().removeGlobalMouseListener(this);
}

std::string LayoutDump::requestedPath()
{
    // An unset variable and an empty one both give an empty string.
    const char* value = std::getenv("QUORVIN_LAYOUT_DUMP");
    return value != nullptr ? std::string(value) : std::string();
}

void LayoutDump::mouseDown(const juce::MouseEvent& event)
{
    // Held as a safe pointer, because the press may delete its control before the update runs; the
    // dump then gives null for the control and no position.
    lastPress.component = event.eventComponent;
    lastPress.position = event.position;
    // What the control made of the press, as it handled it (before this listener): whether
    // the framework takes the pointer to be over it, and for a button whether it went down.
    lastPress.over = event.eventComponent != nullptr && event.eventComponent->isMouseOver(true);
    auto* button = dynamic_cast<juce::Button*>(event.eventComponent);
    lastPress.buttonDown = button != nullptr && button->isDown();
    // The count makes the text differ even when two presses are alike in everything else, so the
    // second is written too.
    ++lastPress.count;
    // Written on the message loop's next turn, with what the press did.
    triggerAsyncUpdate();
}

void LayoutDump::mouseUp(const juce::MouseEvent&)
{
    // Changes the text by itself, so a release that altered nothing else is still written. Presses
    // and releases that arrive before the update runs share one write.
    ++releases;
    // What a release did (a tab's click shows its page) is written once it has been handled.
    triggerAsyncUpdate();
}

std::string LayoutDump::describe() const
{
    using nlohmann::json;
    json out;
    auto* peer = editor.getPeer();
    // With no window there are no pixels to measure in; write() takes the empty text as nothing to
    // do.
    if (peer == nullptr)
        return {};
    auto& top = peer->getComponent();
    // Pixels per unit of the top component: a platform factor of 2 and a desktop factor of 1.25
    // make 2.5.
    const double scale = peer->getPlatformScaleFactor() * static_cast<double>(top.getDesktopScaleFactor());

    // A rectangle of a component in the window's pixels.
    const auto inWindow = [&top, scale](const juce::Component& c, juce::Rectangle<float> area) {
        const auto r = top.getLocalArea(&c, area);
        // Width and height are differences of rounded edges, so neighbours that share an edge
        // still share it in pixels. At scale 1.5 an area from 1 to 2 has edges 1.5 and 3, which
        // round to 2 and 3: width 1, where rounding the width alone would give 2 and run past the
        // edge.
        return json { { "x", std::lround(r.getX() * scale) },
                      { "y", std::lround(r.getY() * scale) },
                      { "w", std::lround(r.getRight() * scale) - std::lround(r.getX() * scale) },
                      { "h", std::lround(r.getBottom() * scale) - std::lround(r.getY() * scale) } };
    };

    out["window"] = static_cast<unsigned long long>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));
    out["scale"] = scale;
    out["width"] = std::lround(top.getWidth() * scale);
    out["height"] = std::lround(top.getHeight() * scale);
    const auto believed = peer->localToGlobal(juce::Point<float>()) * static_cast<float>(scale);
    out["believedScreen"] = { { "x", std::lround(believed.x) }, { "y", std::lround(believed.y) } };
    out["editor"] = inWindow(editor, editor.getLocalBounds().toFloat());

    auto mouse = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Component* under = mouse.getComponentUnderMouse();
    const juce::Component* focused = juce::Component::getCurrentlyFocusedComponent();

    std::map<juce::String, int> seen;
    // The final id of each listed control, filled by the walk and read by controlAt() below.
    std::map<const juce::Component*, std::string> names;
    json controls = json::array();
    // A std::function, because the lambda has to call itself by name.
    std::function<void(juce::Component&)> walk = [&](juce::Component& c) {
        // The editor is where paths end: pathOf() on the editor itself would climb past it to its
        // parents.
        if (&c != &editor)
            if (const char* kind = kindOf(c, editor))
            {
                auto id = pathOf(c, editor);
                // The first control with an id keeps it plain and later ones get "#2", "#3" in
                // tree order. Hidden controls are counted too, so showing or hiding one does not
                // renumber the rest.
                if (const int n = ++seen[id]; n > 1)
                    id << "#" << n;
                names[&c] = utf8(id);
                json item = inWindow(c, c.getLocalBounds().toFloat());
                item["id"] = utf8(id);
                item["kind"] = kind;
                item["showing"] = c.isShowing();
                item["enabled"] = c.isEnabled();
                item["mouseDown"] = c.isMouseButtonDown();
                // Of a text editor only the first 200 characters are kept, so a change beyond them
                // alone causes no write.
                if (auto* button = dynamic_cast<juce::Button*>(&c))
                {
                    item["text"] = utf8(button->getButtonText());
                    item["down"] = button->isDown();
                    item["toggled"] = button->getToggleState();
                }
                else if (auto* text = dynamic_cast<juce::TextEditor*>(&c))
                    item["text"] = utf8(text->getText().substring(0, 200));
                else if (auto* label = dynamic_cast<juce::Label*>(&c))
                {
                    item["text"] = utf8(label->getText());
                    item["editing"] = label->isBeingEdited();
                }
                else if (auto* slider = dynamic_cast<juce::Slider*>(&c))
                    item["value"] = slider->getValue();
                else if (auto* combo = dynamic_cast<juce::ComboBox*>(&c))
                    item["text"] = utf8(combo->getText());
                controls.push_back(std::move(item));
            }
        for (auto* child : c.getChildren())
            walk(*child);
    };
    walk(editor);
    out["controls"] = std::move(controls);

    // The nearest control at or above a component, by its name here.
    const auto controlAt = [&names](const juce::Component* c) -> json {
        // Climbs to the nearest listed control, so a part inside a control is reported as that
        // control. A null start, or a component with no listed control above it, ends as a JSON
        // null.
        for (; c != nullptr; c = c->getParentComponent())
            if (auto found = names.find(c); found != names.end())
                return found->second;
        return nullptr;
    };
    out["underMouse"] = controlAt(under);
    out["focused"] = controlAt(focused);
    out["buttonHeld"] = mouse.isDragging() || mouse.getCurrentModifiers().isAnyMouseButtonDown();
    out["animating"] = juce::Desktop::getInstance().getAnimator().isAnimating();
    out["releases"] = releases;
    if (lastPress.count > 0)
    {
        json press { { "count", lastPress.count },
                     { "control", controlAt(lastPress.component.getComponent()) },
                     { "over", lastPress.over },
                     { "buttonDown", lastPress.buttonDown } };
        // The position was kept in the control's own units and is converted now, so it follows a
        // control that has moved since the press.
        if (auto* c = lastPress.component.getComponent())
        {
            const auto p = top.getLocalPoint(c, lastPress.position) * static_cast<float>(scale);
            press["x"] = std::lround(p.x);
            press["y"] = std::lround(p.y);
        }
        out["lastPress"] = std::move(press);
    }
    // The JSON library keeps object keys sorted, so an unchanged state gives the same text and
    // write() can compare strings.
    return out.dump();
}

void LayoutDump::timerCallback()
{
    write();
    // While a page fades in, its end is written soon after it comes.
    const int interval = juce::Desktop::getInstance().getAnimator().isAnimating() ? animatingIntervalMs : intervalMs;
    // Restarted only when the interval changes, since startTimer() begins the countdown anew.
    if (getTimerInterval() != interval)
        startTimer(interval);
}

void LayoutDump::handleAsyncUpdate()
{
    write();
}

void LayoutDump::write()
{
    auto text = describe();
    if (text.empty() || text == written)
        return;
    written = text;
    auto withSerial = nlohmann::json::parse(text);
    withSerial["serial"] = ++serial;
    // In the same directory as the target, so the rename stays on one file system and a reader
    // sees either the old file or the new one, never half of it.
    const auto temporary = path + ".part";
    if (FILE* f = std::fopen(temporary.c_str(), "w"))
    {
        const auto body = withSerial.dump(1);
        const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
        // Closing flushes what is still buffered and can fail as well. The close comes first in
        // the test so that it happens even after a short write; unless both succeed, the previous
        // file stays in place.
        if (std::fclose(f) == 0 && ok)
            std::rename(temporary.c_str(), path.c_str());
    }
}
