#include "VTErrorCreationLib/Utilities/VTInputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/System/SharedFolder.h"

VTInputStream::~VTInputStream() { close(); }

bool VTInputStream::open(platform::Error* error) {
    if (fd_ >= 0) return true;
    // Detail files lie in folders other users may write to: the folder is
    // opened by descriptor and the file as one the folder holds in its own
    // right (no link, no FIFO, for root no second name and no stranger's).
    std::string name;
    platform::Error failure;
    auto folder = platform::SharedFolder::openHolder(path_, platform::SharedFolder::Trust::Any,
                                                     &name, &failure);
    if (!folder) {
        platform::setError(
            error, platform::Error::posix(platform::SharedFolder::errorCode(failure), path_));
        return false;
    }
    fd_ = folder->openTrustedFile(name);
    if (fd_ < 0) {
        platform::setError(error, platform::Error::posix(errno, path_));
        return false;
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

std::int64_t VTInputStream::read(std::uint8_t* buffer, std::size_t capacity,
                                 platform::Error* error) {
    if (fd_ < 0) {
        platform::setError(error, platform::Error::posix(EBADF, path_));
        return -1;
    }
    for (;;) {
        ssize_t n = ::read(fd_, buffer, capacity);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        platform::setError(error, platform::Error::posix(errno, path_));
        return -1;
    }
}

void VTInputStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
