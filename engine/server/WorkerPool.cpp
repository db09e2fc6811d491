/*
 * Hands queued jobs to threads that are started on demand and kept until shutdown. submit() queues
 * under the mutex, run() takes jobs from the front and executes them unlocked, and shutdown() sets
 * the flag that turns new jobs away while the workers empty the queue.
 */
#include "server/WorkerPool.h"

WorkerPool::WorkerPool(size_t max) : maxThreads(max == 0 ? 1 : max) {}

WorkerPool::~WorkerPool()
{
    shutdown();
}

bool WorkerPool::submit(std::function<void()> job)
{
    std::unique_lock lock(mutex);
    if (stopping)
        return false;
    jobs.push_back(std::move(job));
    // A notified thread counts as idle until it wakes, so idle is weighed against the whole queue:
    // with one idle and two queued, a second thread starts.
    if (idle >= jobs.size() || threads.size() >= maxThreads)
    {
        lock.unlock();
        wake.notify_one();
        return true;
    }
    threads.emplace_back([this] { run(); });
    return true;
}

void WorkerPool::run()
{
    std::unique_lock lock(mutex);
    for (;;)
    {
        ++idle;
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        --idle;
        if (jobs.empty())
            return; // stopping, nothing left
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr; // what the job holds goes before the thread waits again
        lock.lock();
    }
}

void WorkerPool::shutdown()
{
    std::vector<std::thread> ending;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        ending.swap(threads);
    }
    wake.notify_all();
    // Joined without holding the mutex, which the workers need to finish; a repeated call finds no
    // threads left.
    for (auto& thread : ending)
        if (thread.joinable())
            thread.join();
}

size_t WorkerPool::threadCount()
{
    std::lock_guard lock(mutex);
    return threads.size();
}
