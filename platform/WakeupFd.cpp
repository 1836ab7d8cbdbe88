/*
 * Turns a non-blocking eventfd into a wake-up flag. Notify adds 1 to its counter, and one 8-byte
 * read returns the counter and resets it to zero, so any number of Notify calls make a single
 * wake-up. Wait and WaitWith poll the eventfd, alone or beside a caller's descriptor, retrying on
 * EINTR, and consume the notification they report.
 */
#include "platform/WakeupFd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace vendrix {

namespace {

// The clamp keeps a timeout above INT_MAX from wrapping to a negative value, which poll would take
// as waiting forever.
int PollMs(std::uint32_t timeout_ms) {
    return static_cast<int>(std::min<std::uint32_t>(timeout_ms, std::numeric_limits<int>::max()));
}

}  // namespace

WakeupFd::WakeupFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!fd_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void WakeupFd::Notify() {
    const std::uint64_t one = 1;
    // EAGAIN means the counter is saturated, which still reads as "notified".
    ssize_t rc;
    do {
        rc = ::write(fd_.Get(), &one, sizeof one);
    } while (rc < 0 && errno == EINTR);
}

// When the counter is zero the read fails with EAGAIN and the result is false.
bool WakeupFd::Clear() {
    std::uint64_t count = 0;
    ssize_t rc;
    do {
        rc = ::read(fd_.Get(), &count, sizeof count);
    } while (rc < 0 && errno == EINTR);
    return rc == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool WakeupFd::Wait(std::uint32_t timeout_ms) {
    pollfd p{};
    p.fd = fd_.Get();
    p.events = POLLIN;
    int rc;
    do {
        rc = ::poll(&p, 1, PollMs(timeout_ms));
    } while (rc < 0 && errno == EINTR);
    // Readiness alone is not enough: the result is true only when the read also consumed a nonzero
    // count.
    return rc > 0 && Clear();
}

int WakeupFd::WaitWith(int fd, std::uint32_t timeout_ms) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p[2]{};
    p[0].fd = fd;
    p[0].events = POLLIN;
    p[1].fd = fd_.Get();
    p[1].events = POLLIN;
    int rc;
    do {
        rc = ::poll(p, 2, PollMs(timeout_ms));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    if (p[0].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // The caller's descriptor is checked first, so its data is never held back by notifications. A
    // pending notification stays in the counter for the next call.
    if (p[0].revents != 0) return 1;  // POLLIN, POLLHUP or POLLERR: a recv will not block
    // The poll reported a ready descriptor and it was not fd, so it was the eventfd.
    return Clear() ? 2 : 0;
}

}  // namespace vendrix
