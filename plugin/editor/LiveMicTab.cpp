#include "editor/LiveMicTab.h"

LiveMicTab::LiveMicTab()
{
    gainSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    gainSlider.setRange(-60.0, 6.0, 0.1);
    gainSlider.setValue(-12.0, juce::dontSendNotification);
    safeToggle.setToggleState(true, juce::dontSendNotification);
}
