#pragma once
#include <cstdint>

#include "platform/FileDescriptor.h"

namespace vendrix {

// A wake-up signal that a thread can wait for together with a socket: an eventfd that Notify
// makes readable until the waiter clears it. Many notifications before one wait count as one.
// Notify may be called from any thread; Wait, Clear and WaitWith belong to the one waiting thread.
class WakeupFd {
public:
    WakeupFd();  // throws std::system_error when no eventfd can be made
    WakeupFd(const WakeupFd&) = delete;
    WakeupFd& operator=(const WakeupFd&) = delete;

    void Notify();
    // Consumes a pending notification; true when there was one.
    bool Clear();
    // Waits up to `timeout_ms` for a notification and consumes it; true when one came.
    bool Wait(std::uint32_t timeout_ms);
    // Waits up to `timeout_ms` for `fd` to become readable or for a notification (which is
    // then consumed). 1: fd readable (a notification may still be pending), 2: notified,
    // 0: time-out, -1: poll failed or fd is invalid (errno set).
    int WaitWith(int fd, std::uint32_t timeout_ms);

    int Fd() const { return fd_.Get(); }

private:
    FileDescriptor fd_;
};

}  // namespace vendrix
