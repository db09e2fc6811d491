/*
 * Holds at most one mapping: map drops the old one first, so a refused map leaves the object
 * empty, and unmap clears the address, so a second unmap or the destructor does nothing more.
 */
#include "SharedFileMapping.h"

#include <sys/mman.h>

SharedFileMapping::~SharedFileMapping()
{
    unmap();
}

bool SharedFileMapping::map(int fd, size_t size, Access access) noexcept
{
    unmap();
    if (fd < 0 || size == 0)
        return false;
    const int protection = access == Access::readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* mapped = ::mmap(nullptr, size, protection, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED)
        return false;
    address = mapped;
    length = size;
    return true;
}

void SharedFileMapping::unmap() noexcept
{
    if (address != nullptr)
        ::munmap(address, length);
    address = nullptr;
    length = 0;
}
