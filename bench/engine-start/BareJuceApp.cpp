// The floor for the engine's start-up: a window-less JUCE application of the same build
// that writes "ready" once it is initialised, then quits.

#include <juce_events/juce_events.h>

#include <cstdio>

namespace
{
class BareApplication final : public juce::JUCEApplicationBase
{
public:
    const juce::String getApplicationName() override { return "Bare JUCE App"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String&) override
    {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        quit();
    }
    void shutdown() override {}
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }
    void suspended() override {}
    void resumed() override {}
    void unhandledException(const std::exception*, const juce::String&, int) override {}
};

juce::JUCEApplicationBase* createBareApplication()
{
    return new BareApplication();
}
} // namespace

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &createBareApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
