#pragma once

#include <cstddef>
#include <sys/types.h>

/** A read-write shared mapping of a whole file, made from an open descriptor, so that what
    is mapped is exactly the file whose descriptor passed the caller's checks. The
    descriptor itself stays with the caller. Unmapped when destroyed. */
class SharedFileMapping
{
public:
    SharedFileMapping() = default;
    ~SharedFileMapping();

    SharedFileMapping(const SharedFileMapping&) = delete;
    SharedFileMapping& operator=(const SharedFileMapping&) = delete;

    /** Maps size bytes from the start of fd, read-write and shared; false when the system
        refuses (the object then stays empty). */
    bool map(int fd, size_t size) noexcept;

    void unmap() noexcept;

    void* data() const noexcept { return address; }
    size_t size() const noexcept { return length; }

private:
    void* address = nullptr;
    size_t length = 0;
};
