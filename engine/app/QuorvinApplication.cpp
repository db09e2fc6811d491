/*
 * Runs one QuorvinServer in either of two ways. In terminal mode initialise() does not return: it
 * waits for a signal, stops the server and ends the process itself. Otherwise JUCE's message loop
 * runs, quit requests from the server or the signal watcher are posted to it, and shutdown() stops
 * the server.
 */
#include "app/QuorvinApplication.h"

#include "LiveMicIPC.h"
#include "support/LogText.h"
#include "support/TestTimings.h"
#include "app/SignalWatcher.h"

#include <qrcodegen.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

EngineOptions parseEngineCommandLine(const std::string& commandLine)
{
    EngineOptions options;
    size_t start = 0;
    while (true)
    {
        const size_t space = commandLine.find(' ', start);
        // Two spaces in a row, or an empty command line, give an empty token, which matches no
        // switch.
        const std::string token = commandLine.substr(start, space == std::string::npos ? std::string::npos : space - start);
        if (token == "--cli")
            options.terminalMode = true;
        else if (token == "--disable-bluetooth")
            options.bluetoothDisabled = true;
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    return options;
}

std::string renderASCIIQR(const std::string& text)
{
    const auto qr = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::LOW);
    static const std::string dark = "\x1b[40m  \x1b[0m";
    static const std::string light = "\x1b[47m  \x1b[0m";
    const int size = qr.getSize();
    std::string out;
    // For a code of 21 modules this is 25 * 25 * 11 + 29 = 6904 bytes, just above the 6901
    // written: 25 rows of 275 bytes with their newlines and the last empty line.
    out.reserve(static_cast<size_t>((size + 4) * (size + 4) * 11 + size + 8));
    for (int y = -2; y <= size + 1; ++y)
    {
        for (int x = -2; x <= size + 1; ++x)
            out += qr.getModule(x, y) ? dark : light; // outside the code reads as light
        out += '\n';
    }
    out += '\n';
    return out;
}

void QuorvinApplication::printASCIIQR(const std::string& text)
{
    std::cout << renderASCIIQR(text) << std::flush;
}

QuorvinApplication::~QuorvinApplication()
{
    server.reset();
}

void QuorvinApplication::initialise(const juce::String& commandLine)
{
    const EngineOptions options = parseEngineCommandLine(commandLine.toStdString());

    server = std::make_unique<QuorvinServer>(LiveMicIPC::file());
    if (const std::string timings = testtimings::describe(); !timings.empty())
        std::cout << "Test timings in effect: " << timings << std::endl;
    // The switch and the callbacks are set before start(), so the server has them from its first
    // action.
    server->bluetoothEnabled = !options.bluetoothDisabled;

    if (options.terminalMode)
    {
        std::cout << "Starting Quorvin Engine CLI Mode..." << std::endl;
        server->logCallback = [](const std::string& line) { std::cout << line << std::endl; };
        server->takeCallback = [](const RecentTake& take) {
            std::cout << "Take received: " << logSafe(take.title) << " via " << take.transferMethod << std::endl;
        };
        std::cout << "Scan QR to pair:" << std::endl;
        printASCIIQR(server->getQrPayloadJson());
        server->start();

        // Terminal mode lives here until the process is told to end. The message loop
        // never runs, so SIGINT and SIGTERM are taken by the signal watcher instead.
        while (!SignalWatcher::terminationRequested())
            SignalWatcher::waitForTermination(std::chrono::seconds(1));
        server->stop();
        std::fflush(stdout);
        // Ends the process without static destructors or exit handlers. It does not flush stdio
        // either, hence the fflush() before it.
        std::_Exit(0);
    }

    // Posted, so that quitting happens on the message thread whichever thread calls back. The
    // application is looked up again when the message runs, as it may be gone by then.
    server->shutdownCallback = [] {
        juce::MessageManager::callAsync([] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    };
    // The handler runs on the watcher's own thread, so it too only posts the request.
    SignalWatcher::setQuitHandler([] {
        juce::MessageManager::callAsync([] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    });

    // The message loop has not begun yet; a posted quit is handled once it runs, after
    // initialise() has returned.
    if (!server->start())
        juce::MessageManager::callAsync([] { juce::JUCEApplicationBase::quit(); });
}

void QuorvinApplication::shutdown()
{
    // The pointer is null when initialise() never created a server.
    if (server)
        server->stop();
}
