#pragma once

#include <cstddef>
#include <sys/types.h>

/** A shared mapping of a file from its start, read-write unless asked otherwise, made from an
    open descriptor, so that what is mapped is exactly the file whose descriptor passed the
    caller's checks. The descriptor itself stays with the caller. Unmapped when destroyed. */
class SharedFileMapping
{
public:
    SharedFileMapping() = default;
    ~SharedFileMapping();

    SharedFileMapping(const SharedFileMapping&) = delete;
    SharedFileMapping& operator=(const SharedFileMapping&) = delete;

    enum class Access
    {
        readWrite, // fd open for reading and writing
        readOnly   // fd open for reading at least; the pages may only be read
    };

    /** Maps size bytes from the start of fd, shared; false when the system refuses (the
        object then stays empty). */
    bool map(int fd, size_t size, Access access = Access::readWrite) noexcept;

    void unmap() noexcept;

    void* data() const noexcept { return address; }
    size_t size() const noexcept { return length; }

private:
    void* address = nullptr;
    size_t length = 0;
};
