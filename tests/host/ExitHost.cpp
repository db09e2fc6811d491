// A DAW stand-in that quits by calling exit() with the plug-in still loaded, as hosts do
// that never unload their plug-ins before they quit: the exit handlers run (the host's and
// the module's static destructors) while the instance, and perhaps its editor, are alive.
// The bundle is opened through the binary interface only; the editor is attached to a window
// of ours on a run loop of ours, dispatched between commands. Commands come line by line on
// standard input, each answered on standard output; the plug-in logs to standard error.
//
//   open    the editor attached to a host window          -> "opened"
//   close   the editor removed and released               -> "closed"
//   exit    -> "exiting", then exit(0) with everything as it is
//
// Usage: plugin_exit_host <bundle path>

#include "Vst3EditorHost.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

extern "C" int XInitThreads();

using namespace qvtest;

namespace
{
void answer(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

/** The next whole line of standard input, false at its end. */
bool nextLine(std::string& pending, std::string& line)
{
    for (;;)
    {
        const auto newline = pending.find('\n');
        if (newline != std::string::npos)
        {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        char buffer[256];
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}
} // namespace

// Everything the host holds is leaked on purpose, as exit() leaves it; kept reachable from
// here (never read, so kept by "used"), so that a leak checker takes it for the host's own
// choice and judges everything else.
namespace
{
[[gnu::used]] Vst3Module* heldModule = nullptr;
[[gnu::used]] HostedInstance* heldInstance = nullptr;
[[gnu::used]] CountingRunLoop* heldLoop = nullptr;
[[gnu::used]] HostWindow* heldWindow = nullptr;
[[gnu::used]] HostFrame* heldFrame = nullptr;
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: plugin_exit_host <bundle path>\n");
        return 2;
    }
    XInitThreads();
    tolerateXErrors();

    auto* module = heldModule = new Vst3Module(argv[1]);
    if (! module->isOpen())
    {
        std::fprintf(stderr, "module: %s\n", module->error().c_str());
        return 1;
    }
    auto* instance = heldInstance = new HostedInstance(*module, componentClass(*module));
    if (! instance->ok())
    {
        std::fprintf(stderr, "instance: %s\n", instance->error().c_str());
        return 1;
    }
    auto* loop = heldLoop = new CountingRunLoop(CountingRunLoop::Unregister::everyDescriptor);
    HostWindow* window = nullptr;
    HostFrame* frame = nullptr;
    Steinberg::IPlugView* view = nullptr;

    std::string pending;
    for (;;)
    {
        pollfd input { STDIN_FILENO, POLLIN, 0 };
        if (::poll(&input, 1, 0) <= 0)
        {
            loop->dispatch(10);
            continue;
        }
        std::string command;
        if (! nextLine(pending, command))
            return 0;
        if (command == "open" && view == nullptr)
        {
            window = heldWindow = new HostWindow;
            frame = heldFrame = new HostFrame(loop, window->display, window->window);
            view = instance->createEditorView();
            if (window->display == nullptr || view == nullptr || view->setFrame(frame) != 0
                || view->attached(reinterpret_cast<void*>(window->window), "X11EmbedWindowID") != 0)
            {
                answer("error no editor");
                continue;
            }
            answer("opened");
        }
        else if (command == "close" && view != nullptr)
        {
            view->removed();
            view->setFrame(nullptr);
            view->release();
            view = nullptr;
            answer("closed");
        }
        else if (command == "exit")
        {
            answer("exiting");
            std::exit(0);
        }
        else
        {
            answer("error unknown command");
        }
    }
}
