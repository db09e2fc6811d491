#include "editor/KeyboardFocusHome.h"

#include <algorithm>

KeyboardFocusHome::KeyboardFocusHome(juce::Component& editor) : home(editor)
{
    home.setWantsKeyboardFocus(true);
    home.addMouseListener(this, true);
}

KeyboardFocusHome::~KeyboardFocusHome()
{
    home.removeMouseListener(this);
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
