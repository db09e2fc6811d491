// main() of a GoogleTest program that needs a display: the process becomes a JUCE
// application (only then does the framework set up X11 for threads and install its X
// error handlers) running under its own Xvfb. The tests run on a worker thread and
// reach the GUI through onMessageThread(); the message loop runs on the main thread.

#include "GuiTestMain.h"
#include "TestRun.h"
#include "XvfbSession.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace qvtest
{
void onMessageThread(const std::function<void()>& fn)
{
    auto* mm = juce::MessageManager::getInstance();
    if (mm->isThisTheMessageThread())
    {
        fn();
        return;
    }
    struct Call
    {
        const std::function<void()>* fn;
    } call { &fn };
    mm->callFunctionOnMessageThread([](void* data) -> void* {
        (*static_cast<Call*>(data)->fn)();
        return nullptr;
    }, &call);
}

void letMessageLoopRun(int ms)
{
    onMessageThread([] {});
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    onMessageThread([] {});
}
} // namespace qvtest

namespace
{
class GuiTestApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "QuorvinGuiTests"; }
    const juce::String getApplicationVersion() override { return "1"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        runner = std::thread([] {
            const int result = qvtest::runTests();
            juce::MessageManager::callAsync([result] {
                juce::JUCEApplicationBase::getInstance()->setApplicationReturnValue(result);
                juce::JUCEApplicationBase::quit();
            });
        });
    }

    void shutdown() override
    {
        if (runner.joinable())
            runner.join();
    }

    void systemRequestedQuit() override {}
    void anotherInstanceStarted(const juce::String&) override {}

private:
    std::thread runner;
};

juce::JUCEApplicationBase* createGuiTestApplication()
{
    return new GuiTestApplication();
}
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return qvtest::runTests();

    qvtest::XvfbSession xvfb;
    if (! xvfb.isRunning())
    {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 1;
    }
    juce::JUCEApplicationBase::createInstance = &createGuiTestApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
