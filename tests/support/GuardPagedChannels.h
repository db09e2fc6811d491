#pragma once

// Audio channels that end on a page no access is allowed to (and start behind one): a write
// or read past either end of a channel ends the process with SIGSEGV on the spot, where a
// heap buffer would let it pass unseen.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace qvtest
{
template <typename Sample = float>
class GuardPagedChannels
{
public:
    GuardPagedChannels(int channels, int frames) : length(frames)
    {
        const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t bytes = static_cast<size_t>(frames) * sizeof(Sample);
        const size_t inside = (bytes + page - 1) / page * page;
        for (int c = 0; c < channels; ++c)
        {
            // A guard page, the channel's pages, a guard page; the channel ends on the second guard.
            const size_t total = inside + 2 * page;
            void* base = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED)
                throw std::runtime_error("cannot map a guarded channel");
            auto* at = static_cast<char*>(base);
            ::mprotect(at, page, PROT_NONE);
            ::mprotect(at + page + inside, page, PROT_NONE);
            mappings.push_back({ base, total });
            pointers.push_back(reinterpret_cast<Sample*>(at + page + inside - bytes));
        }
    }

    ~GuardPagedChannels()
    {
        for (const auto& m : mappings)
            ::munmap(m.base, m.bytes);
    }

    GuardPagedChannels(const GuardPagedChannels&) = delete;
    GuardPagedChannels& operator=(const GuardPagedChannels&) = delete;

    Sample* const* data() { return pointers.data(); }
    Sample** writable() { return pointers.data(); }
    Sample* channel(int c) { return pointers[static_cast<size_t>(c)]; }
    int frames() const { return length; }

private:
    struct Mapping
    {
        void* base;
        size_t bytes;
    };
    std::vector<Mapping> mappings;
    std::vector<Sample*> pointers;
    int length;
};
} // namespace qvtest
