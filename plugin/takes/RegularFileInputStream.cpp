/*
 * Serves a file's bytes to JUCE readers through an open descriptor. open fixes the descriptor and
 * the length once; reading and seeking then use the stream's own position, not the descriptor's
 * offset. The length stays as measured at opening.
 */
#include "takes/RegularFileInputStream.h"

#include "FileStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

std::unique_ptr<RegularFileInputStream> RegularFileInputStream::open(const juce::File& file)
{
    const int fd = qvplatform::openRegularFile(file.getFullPathName().toStdString());
    if (fd < 0)
        return nullptr;
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || info.st_size < 0)
    {
        ::close(fd);
        return nullptr;
    }
    // The private constructor is out of make_unique's reach. From here on the destructor closes
    // the descriptor.
    return std::unique_ptr<RegularFileInputStream>(new RegularFileInputStream(fd, static_cast<int64_t>(info.st_size)));
}

RegularFileInputStream::RegularFileInputStream(int descriptor, int64_t bytes) : fd(descriptor), size(bytes) {}

RegularFileInputStream::~RegularFileInputStream()
{
    ::close(fd);
}

juce::int64 RegularFileInputStream::getTotalLength()
{
    return size;
}

bool RegularFileInputStream::isExhausted()
{
    return position >= size;
}

int RegularFileInputStream::read(void* destination, int maxBytesToRead)
{
    if (maxBytesToRead <= 0 || destination == nullptr)
        return 0;
    auto* out = static_cast<char*>(destination);
    int done = 0;
    // pread may deliver less than asked, so this repeats until the request is filled, the file
    // ends or an error occurs; bytes already read still count.
    while (done < maxBytesToRead)
    {
        const ssize_t got = ::pread(fd, out + done, static_cast<size_t>(maxBytesToRead - done), static_cast<off_t>(position));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<int>(got);
        position += got;
    }
    return done;
}

juce::int64 RegularFileInputStream::getPosition()
{
    return position;
}

bool RegularFileInputStream::setPosition(juce::int64 newPosition)
{
    // With 1000 bytes, a seek to 1200 lands on 1000 and still returns true.
    position = std::clamp<int64_t>(newPosition, 0, size);
    return true;
}
