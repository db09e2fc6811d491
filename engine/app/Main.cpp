/*
 * Installs the signal watcher before JUCE starts, so that later threads inherit its blocked
 * signals, then runs the engine application.
 */
#include "app/QuorvinApplication.h"
#include "app/SignalWatcher.h"

static juce::JUCEApplicationBase* createQuorvinApplication()
{
    return new QuorvinApplication();
}

int main(int argc, char* argv[])
{
    SignalWatcher::install();
    juce::JUCEApplicationBase::createInstance = &createQuorvinApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
