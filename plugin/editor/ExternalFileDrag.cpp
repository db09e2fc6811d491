// The framework's X layer (its display and X function table) is needed here.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "editor/ExternalFileDrag.h"

#include "XdndFileDrag.h"

#include <cstdlib>
#include <string>
#include <vector>

/** What a drag's end needs on the message thread; outlives the drag's owner if need be. */
struct ExternalFileDrag::Ending
{
    bool ended = false;
    std::function<void(bool)> told;
};

namespace
{
/** Tells the framework the button that started the drag is up, as a release far from every
    control (the drag had the release): its press clicks nothing and nothing is dragged on. */
void releaseFrameworkButton(juce::Component* source)
{
    if (! juce::ModifierKeys::currentModifiers.isAnyMouseButtonDown())
        return;
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys::currentModifiers.withoutMouseButtons();
    if (source == nullptr)
        return;
    if (auto* peer = source->getPeer())
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, { -100000.0f, -100000.0f },
                               juce::ModifierKeys::currentModifiers, juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis());
}
} // namespace

ExternalFileDrag::ExternalFileDrag() = default;

ExternalFileDrag::~ExternalFileDrag()
{
    if (ending != nullptr)
        ending->told = nullptr;
    drag.reset();
}

bool ExternalFileDrag::isDragging() const
{
    return ending != nullptr && ! ending->ended;
}

bool ExternalFileDrag::start(juce::Component& source, const juce::StringArray& files)
{
    if (isDragging())
        return true;
    auto* peer = source.getPeer();
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (peer == nullptr || display == nullptr || files.isEmpty())
        return false;
    drag.reset();  // the last drag's thread, ended by now

    std::vector<std::string> paths;
    for (const auto& f : files)
        paths.push_back(f.toStdString());
    // The server the framework uses.
    const char* named = std::getenv("DISPLAY");
    const std::string displayName = named != nullptr && *named != 0 ? named : ":0.0";
    const auto window = static_cast<unsigned long>(reinterpret_cast<juce::pointer_sized_uint>(peer->getNativeHandle()));

    // The pointer the framework holds since the press goes to the drag's connection.
    auto* x = juce::X11Symbols::getInstance();
    x->xUngrabPointer(display, CurrentTime);
    x->xFlush(display);

    auto now = std::make_shared<Ending>();
    now->told = onEnded;
    ending = now;
    juce::Component::SafePointer<juce::Component> safeSource(&source);
    drag = std::make_unique<XdndFileDrag>(displayName, std::move(paths), window, [now, safeSource](const XdndFileDrag::Outcome& outcome) {
        const bool dropped = outcome.result == XdndFileDrag::Result::dropped;
        juce::MessageManager::callAsync([now, safeSource, dropped] {
            now->ended = true;
            releaseFrameworkButton(safeSource.getComponent());
            if (now->told)
                now->told(dropped);
        });
    });
    return true;
}
