#include "editor/SettingsTab.h"

#include "editor/QuorvinLookAndFeel.h"

#include <array>

SettingsTab::SettingsTab()
{
    for (auto* button : { &autoButton, &lightButton, &darkButton })
        setStyle(*button, "segment", nullptr);
}

void SettingsTab::setAppearanceMode(AppearanceMode mode)
{
    appearanceMode = mode;
    const std::array<std::pair<juce::TextButton*, AppearanceMode>, 3> segments { {
        { &autoButton, AppearanceMode::Auto },
        { &lightButton, AppearanceMode::Light },
        { &darkButton, AppearanceMode::Dark },
    } };
    for (const auto& [button, buttonMode] : segments)
    {
        const bool active = mode == buttonMode;
        button->getProperties().set("active", active);
        button->setToggleState(active, juce::dontSendNotification);
        button->repaint();
    }
    repaint();
}
