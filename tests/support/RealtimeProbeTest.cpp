// The probe the audio-callback tests rely on: it must see what the calling thread allocates,
// frees and locks (in a sanitized build too, where it counts through the sanitizer's hooks),
// and nothing of other threads; a probe that saw nothing would pass every callback test.

#include "RealtimeProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
/** Keeps the compiler from dropping an allocation it can see is unused. */
void keep(const void* p)
{
    asm volatile("" : : "g"(p) : "memory");
}
} // namespace

TEST(RealtimeProbe, CountsTheCallingThreadsAllocationsFreesAndLocksAndNoOtherThreads)
{
    static std::mutex mutex;
    volatile size_t size = 96;

    qvtest::rtprobe::arm();
    void* plain = std::malloc(size);
    keep(plain);
    void* aligned = nullptr;
    ASSERT_EQ(::posix_memalign(&aligned, 64, size), 0);
    keep(aligned);
    auto owned = std::make_unique<std::vector<float>>(size);
    keep(owned->data());
    owned.reset();
    std::free(aligned);
    std::free(plain);
    {
        const std::lock_guard<std::mutex> lock(mutex);
    }
    const auto own = qvtest::rtprobe::disarm();
    EXPECT_GE(own.allocations, 4u); // malloc, posix_memalign, the vector and its storage
    EXPECT_GE(own.frees, 4u);
    EXPECT_GE(own.locks, 1u);

    // Another thread allocates and locks while this one is armed: none of it counts here.
    std::atomic<bool> go { false };
    std::thread other([&] {
        while (! go.load())
            std::this_thread::yield();
        for (int i = 0; i < 100; ++i)
        {
            auto v = std::make_unique<std::vector<float>>(size);
            keep(v->data());
            const std::lock_guard<std::mutex> lock(mutex);
        }
    });
    qvtest::rtprobe::arm();
    go.store(true);
    other.join();
    const auto others = qvtest::rtprobe::disarm();
    EXPECT_EQ(others.allocations, 0u);
    EXPECT_EQ(others.frees, 0u);
    EXPECT_EQ(others.locks, 0u);
}
