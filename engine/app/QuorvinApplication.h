#pragma once

#include "server/QuorvinServer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

/** The switches the engine reads from its command line. */
struct EngineOptions
{
    bool terminalMode = false;
    bool bluetoothDisabled = false;
};

/** Splits at every single space (no quoting) and reads "--cli" and "--disable-bluetooth";
    every other token is ignored. */
EngineOptions parseEngineCommandLine(const std::string& commandLine);

/** The QR code of a text as terminal cells: two-module quiet zone, 11 bytes a module,
    a newline after each row and one empty line after the code. */
std::string renderASCIIQR(const std::string& text);

/** The windowless engine application hosting one QuorvinServer. */
class QuorvinApplication : public juce::JUCEApplication
{
public:
    QuorvinApplication() = default;
    ~QuorvinApplication() override;

    const juce::String getApplicationName() override { return "Quorvin Engine"; }
    const juce::String getApplicationVersion() override { return "1.2.0"; }
    bool moreThanOneInstanceAllowed() override { return false; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }

    static void printASCIIQR(const std::string& text);

private:
    std::unique_ptr<QuorvinServer> server;
};
