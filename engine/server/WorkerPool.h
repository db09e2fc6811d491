#pragma once

// Threads for the HTTP server's requests. A thread is started whenever a job arrives and none
// is free, up to a ceiling; so while fewer jobs than that run at once, none ever waits for
// another to finish.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool
{
public:
    explicit WorkerPool(size_t maxThreads);
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /** Runs the job on a free thread, a new one, or the first to become free once the ceiling
        is reached. False (and the job is not run) after shutdown(). */
    bool submit(std::function<void()> job);

    /** Runs what was submitted, then ends and joins every thread. */
    void shutdown();

    size_t threadCount();

private:
    void run();

    const size_t maxThreads;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    size_t idle = 0;
    bool stopping = false;
};
