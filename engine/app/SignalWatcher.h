#pragma once

#include <chrono>
#include <functional>

/** Turns SIGINT and SIGTERM into an orderly quit. install() blocks both signals in the
    calling thread, which must be the first, so every later thread inherits the mask; a
    watcher thread then receives them with sigwait. */
namespace SignalWatcher
{
void install();

/** Called on the watcher thread for each signal once set (helper mode's quit request). */
void setQuitHandler(std::function<void()> handler);

bool terminationRequested();
void waitForTermination(std::chrono::milliseconds timeout);
} // namespace SignalWatcher
