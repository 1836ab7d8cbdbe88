/*
 * Implements the descriptor owner's release and close, and a write loop that keeps going until
 * every byte is written.
 */
#include "platform/FileDescriptor.h"

#include <unistd.h>

#include <cerrno>

namespace vendrix {

int FileDescriptor::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int FileDescriptor::Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // fd_ becomes -1 whatever close returns, so the destructor after an explicit Close never
    // closes the same number again.
    fd_ = -1;
    return rc;
}

bool WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked; the loop resumes just after the bytes already
        // written.
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vendrix
