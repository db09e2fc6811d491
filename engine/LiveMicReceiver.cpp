/*
 * Holds the ring's file and passes log lines to the installed hook, or to standard output without
 * one.
 */
#include "LiveMicReceiver.h"

#include <iostream>

LiveMicReceiver::LiveMicReceiver(juce::File ring) : ringFile(std::move(ring)) {}

LiveMicReceiver::~LiveMicReceiver() = default;

void LiveMicReceiver::setLogCallback(std::function<void(const std::string&)> callback)
{
    std::lock_guard<std::mutex> lock(mutex);
    logCallback = std::move(callback);
}

void LiveMicReceiver::initializeTransport()
{
    std::lock_guard<std::mutex> lock(mutex);
}

LiveMicStatus LiveMicReceiver::getStatus()
{
    std::lock_guard<std::mutex> lock(mutex);
    return {};
}

void LiveMicReceiver::log(const std::string& line)
{
    // The hook is copied under the lock and called after it is released, so a hook that calls
    // setLogCallback() or getStatus() does not deadlock.
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = logCallback;
    }
    if (callback)
        callback(line);
    else
        std::cout << "[LiveMicReceiver] " << line << std::endl;
}
