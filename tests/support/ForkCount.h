#pragma once

// Forks of this process, counted by an atfork handler: a fork runs it (and every other
// handler a host registered), a posix_spawn runs none. The handler is registered at the
// first call, so take a count before the code under test runs.

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>

namespace qvtest
{
inline int forksSoFar()
{
    static std::atomic<int> forks { 0 };
    static const bool counting = ::pthread_atfork([] { forks.fetch_add(1); }, nullptr, nullptr) == 0;
    EXPECT_TRUE(counting);
    return forks.load();
}
} // namespace qvtest
