#include "editor/KeyboardFocusHome.h"

#include <algorithm>

KeyboardFocusHome::KeyboardFocusHome(juce::Component& editor) : home(editor)
{
    home.setWantsKeyboardFocus(true);
    home.addMouseListener(this, true);
    juce::Desktop::getInstance().addFocusChangeListener(this);
}

KeyboardFocusHome::~KeyboardFocusHome()
{
    juce::Desktop::getInstance().removeFocusChangeListener(this);
    home.removeMouseListener(this);
}

void KeyboardFocusHome::globalFocusChanged(juce::Component* focused)
{
    if (focused != nullptr)
    {
        focusedContainers.clear();
        if (focused == &home || ! home.isParentOf(focused))
            return;
        for (auto* c = focused->getParentComponent(); c != nullptr && c != &home; c = c->getParentComponent())
            focusedContainers.emplace_back(c);
        return;
    }
    // Told after the change, so the part that had the focus is gone by the time this runs.
    if (focusedContainers.empty() || returnPending)
        return;
    returnPending = true;
    juce::Component::SafePointer<juce::Component> safeHome(&home);
    juce::MessageManager::callAsync([this, safeHome] {
        if (safeHome != nullptr)
            returnFocus();
    });
}

void KeyboardFocusHome::returnFocus()
{
    returnPending = false;
    auto containers = std::move(focusedContainers);
    focusedContainers.clear();
    // Only where the focus went nowhere and the window still has the keys: a focus that
    // left the window went with the keys, and is not taken back.
    auto* peer = home.getPeer();
    if (juce::Component::getCurrentlyFocusedComponent() != nullptr || peer == nullptr || ! peer->isFocused() || ! home.isShowing())
        return;
    for (auto& container : containers)
        if (container != nullptr && container->isShowing() && container->getWantsKeyboardFocus())
        {
            container->grabKeyboardFocus();
            return;
        }
    home.grabKeyboardFocus();
}

bool KeyboardFocusHome::handleKey(const juce::KeyPress& key)
{
    if (! key.isKeyCode(juce::KeyPress::tabKey) || ! home.hasKeyboardFocus(false))
        return false;
    const auto traverser = home.createKeyboardFocusTraverser();
    if (traverser == nullptr)
        return false;
    auto controls = traverser->getAllComponents(&home);
    controls.erase(std::remove_if(controls.begin(), controls.end(), [this](juce::Component* c) { return c == &home || ! c->isShowing(); }),
                   controls.end());
    if (controls.empty())
        return false;
    (key.getModifiers().isShiftDown() ? controls.back() : controls.front())->grabKeyboardFocus();
    return true;
}

void KeyboardFocusHome::mouseDown(const juce::MouseEvent& event)
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused == nullptr || focused == &home || ! home.isParentOf(focused))
        return;
    // A control that takes the focus by click (a text field) has it by now and keeps it;
    // a button keeps it only when it is the one pressed.
    if (dynamic_cast<juce::Button*>(focused) != nullptr && focused != event.originalComponent)
        home.grabKeyboardFocus();
}
