#include "RealtimeProbe.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <cstdlib>
#include <malloc.h>

// Under a sanitizer that brings its own heap (AddressSanitizer, ThreadSanitizer, ...) the
// program's malloc and free are the sanitizer's, and they must stay so: forwarding to glibc's
// __libc_* functions, as the plain build does, would split the heap in two. The sanitizer's
// runtime defines __libc_memalign itself (for the loader's thread-local blocks) but not
// __libc_free, so a posix_memalign forwarded there takes memory from the sanitizer's heap that
// the forwarded free then hands to glibc, which aborts ("munmap_chunk(): invalid pointer").
// There the probe counts through the sanitizer's allocation hooks instead, which see every
// allocation, operator new's included.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define QV_PROBE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) \
    || __has_feature(hwaddress_sanitizer)
#define QV_PROBE_SANITIZER_HEAP 1
#endif
#endif

extern "C" {
#if QV_PROBE_SANITIZER_HEAP
// From the sanitizers' allocator interface (GCC ships no header of it).
int __sanitizer_install_malloc_and_free_hooks(void (*onAllocation)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
#else
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void __libc_free(void*) noexcept;
void* __libc_memalign(size_t, size_t) noexcept;
#endif
}

namespace
{
struct ThreadCounts
{
    bool armed;
    uint64_t allocations;
    uint64_t frees;
    uint64_t locks;
};

thread_local ThreadCounts counts = { false, 0, 0, 0 };

using MutexFn = int (*)(pthread_mutex_t*);
using RwFn = int (*)(pthread_rwlock_t*);
MutexFn realMutexLock = nullptr;
MutexFn realMutexTrylock = nullptr;
RwFn realRdlock = nullptr;
RwFn realWrlock = nullptr;

__attribute__((constructor(101))) void resolveLockFunctions()
{
    realMutexLock = reinterpret_cast<MutexFn>(::dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    realMutexTrylock = reinterpret_cast<MutexFn>(::dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    realRdlock = reinterpret_cast<RwFn>(::dlsym(RTLD_NEXT, "pthread_rwlock_rdlock"));
    realWrlock = reinterpret_cast<RwFn>(::dlsym(RTLD_NEXT, "pthread_rwlock_wrlock"));
}

template <typename Fn>
Fn resolved(Fn& slot, const char* name)
{
    if (slot == nullptr)
        slot = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    return slot;
}

inline void countAllocation()
{
    if (counts.armed)
        ++counts.allocations;
}

inline void countFree(const volatile void* p)
{
    if (p != nullptr && counts.armed)
        ++counts.frees;
}

inline void countLock()
{
    if (counts.armed)
        ++counts.locks;
}

#if QV_PROBE_SANITIZER_HEAP
void onAllocation(const volatile void*, size_t)
{
    countAllocation();
}

__attribute__((constructor(101))) void installAllocationHooks()
{
    __sanitizer_install_malloc_and_free_hooks(onAllocation, countFree);
}
#endif
} // namespace

namespace qvtest::rtprobe
{
void arm()
{
    counts.allocations = counts.frees = counts.locks = 0;
    counts.armed = true;
}

Counts disarm()
{
    counts.armed = false;
    return { counts.allocations, counts.frees, counts.locks };
}
} // namespace qvtest::rtprobe

extern "C" {
#if ! QV_PROBE_SANITIZER_HEAP
__attribute__((visibility("default"))) void* malloc(size_t size) noexcept
{
    countAllocation();
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) noexcept
{
    countAllocation();
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) noexcept
{
    countAllocation();
    return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void free(void* p) noexcept
{
    countFree(p);
    __libc_free(p);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) noexcept
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) noexcept
{
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}
#endif

__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* m) noexcept
{
    countLock();
    return resolved(realMutexLock, "pthread_mutex_lock")(m);
}

__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* m) noexcept
{
    countLock();
    return resolved(realMutexTrylock, "pthread_mutex_trylock")(m);
}

__attribute__((visibility("default"))) int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept
{
    countLock();
    return resolved(realRdlock, "pthread_rwlock_rdlock")(l);
}

__attribute__((visibility("default"))) int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept
{
    countLock();
    return resolved(realWrlock, "pthread_rwlock_wrlock")(l);
}
}
