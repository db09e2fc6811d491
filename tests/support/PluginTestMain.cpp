/*
 * Runs the tests under JUCE, with the display variables redirected before JUCE starts.
 */
#include "NoDisplay.h"
#include "TestRun.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qvtest::detachFromDisplays();
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return qvtest::runTests();
}
