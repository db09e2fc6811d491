#pragma once

#include <atomic>
#include <cstdint>

/** One block of a take read ahead for the audio thread. A read-ahead thread claims a Free
    slot (Filling), fills it and publishes it (Ready, release); the audio thread claims a
    Ready slot (Reading, acquire) while it copies from it and gives it back as Ready or
    Free. Nothing waits: a slot in any other state is simply not there for the caller. */
enum class PrefetchSlotState : int32_t
{
    Free = 0,
    Ready = 1,
    Reading = 2,
    Filling = 3
};

template <int Frames>
struct PrefetchSlot
{
    std::atomic<PrefetchSlotState> state { PrefetchSlotState::Free };
    int64_t startFrame = 0;
    uint64_t generation = 0;  // the take the samples belong to
    float samples[2][Frames];
};
