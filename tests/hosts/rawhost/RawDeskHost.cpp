// Our raw VST3 host as a program on a desktop, for the host tests (tests/hosts): the bundle
// opened through the binary interface only, its editor attached to a top-level X window of
// ours (titled, so a window manager frames it and a test finds it) on a run loop of ours.
// Commands come line by line on standard input, each answered on standard output:
//
//   open            the editor attached to the host window   -> "opened 0x<window>"
//   open-then-show  the same, the window shown only after the editor is attached, as
//                   DAWs do (a window manager then frames a window the editor is already in)
//   state <file>    the component's state written to file    -> "state <bytes>"
//   close           the editor removed and released          -> "closed"
//   exit            everything released in order             -> "bye"
//
// Usage: qv_raw_desk_host <bundle path>

#include "Vst3EditorHost.h"

#include <X11/Xlib.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

using namespace qvtest;

namespace
{
void answer(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

ClassId componentClass(const Vst3Module& module)
{
    for (const auto& c : module.classes())
        if (c.category == "Audio Module Class")
            return c.cid;
    return {};
}

/** The next whole line of standard input when one is there, false otherwise; eof set at its end. */
bool nextLine(std::string& pending, std::string& line, bool& eof)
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
        pollfd input { STDIN_FILENO, POLLIN, 0 };
        if (::poll(&input, 1, 0) <= 0)
            return false;
        char buffer[256];
        const auto n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0)
        {
            eof = true;
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: qv_raw_desk_host <bundle path>\n");
        return 2;
    }
    XInitThreads();
    tolerateXErrors();

    auto module = std::make_unique<Vst3Module>(argv[1]);
    if (! module->isOpen())
    {
        std::fprintf(stderr, "module: %s\n", module->error().c_str());
        return 1;
    }
    auto instance = std::make_unique<HostedInstance>(*module, componentClass(*module));
    if (! instance->ok())
    {
        std::fprintf(stderr, "instance: %s\n", instance->error().c_str());
        return 1;
    }
    CountingRunLoop loop(CountingRunLoop::Unregister::everyDescriptor);
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr)
    {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    ::Window window = 0;
    std::unique_ptr<HostFrame> frame;
    Steinberg::IPlugView* view = nullptr;

    const auto closeView = [&] {
        if (view == nullptr)
            return;
        view->removed();
        view->setFrame(nullptr);
        view->release();
        view = nullptr;
        frame.reset();
        XDestroyWindow(x, window);
        XSync(x, False);
        window = 0;
    };

    std::string pending;
    bool eof = false;
    for (;;)
    {
        std::string command;
        if (! nextLine(pending, command, eof))
        {
            if (eof)
                break;
            while (XPending(x) > 0)
            {
                XEvent event;
                XNextEvent(x, &event);
            }
            loop.dispatch(10);
            continue;
        }
        if ((command == "open" || command == "open-then-show") && view == nullptr)
        {
            const bool showAfter = command == "open-then-show";
            window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1120, 700, 0, 0, 0);
            XStoreName(x, window, "Quorvin - raw host");
            if (! showAfter)
                XMapWindow(x, window);
            XSync(x, False);
            frame = std::make_unique<HostFrame>(&loop, x, window);
            view = instance->createEditorView();
            if (view == nullptr || view->setFrame(frame.get()) != 0
                || view->attached(reinterpret_cast<void*>(window), "X11EmbedWindowID") != 0)
            {
                answer("error no editor");
                continue;
            }
            Steinberg::ViewRect size;
            if (view->getSize(&size) == 0)
                XResizeWindow(x, window, static_cast<unsigned>(size.right - size.left), static_cast<unsigned>(size.bottom - size.top));
            if (showAfter)
                XMapWindow(x, window);
            XFlush(x);
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", window);
            answer(std::string("opened ") + id);
        }
        else if (command.rfind("state ", 0) == 0)
        {
            const auto bytes = instance->componentState();
            std::ofstream(command.substr(6), std::ios::binary) << bytes;
            answer("state " + std::to_string(bytes.size()));
        }
        else if (command == "close" && view != nullptr)
        {
            closeView();
            answer("closed");
        }
        else if (command == "exit")
        {
            break;
        }
        else
        {
            answer("error unknown command");
        }
    }
    closeView();
    XCloseDisplay(x);
    instance.reset();
    module->unload();
    answer("bye");
    return 0;
}
