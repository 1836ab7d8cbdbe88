/*
 * Wraps one stream descriptor with move-only ownership, I/O calls that retry on EINTR, and three
 * ways to close it. ConnectTcp4 opens an IPv4 client connection whose connect is bounded by a
 * time-out. Every close path ends in Close, which keeps errno, so the reason for a failed call
 * survives the clean-up that follows it.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vendrix {

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // On a self-move, the Close below would shut the very descriptor it then keeps.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Socket::Release() { return std::exchange(fd_, -1); }

void Socket::Close() {
    if (fd_ >= 0) {
        const int saved = errno;  // callers read errno of the failed call after cleaning up
        ::close(fd_);
        errno = saved;
        fd_ = -1;
    }
}

void Socket::ShutdownAndClose() {
    if (fd_ >= 0) {
        const int saved = errno;
        ::shutdown(fd_, SHUT_RDWR);
        errno = saved;
    }
    Close();
}

void Socket::AbortiveClose() {
    if (fd_ >= 0) {
        linger lg{};
        lg.l_onoff = 1;
        // Linger on with a time of 0 makes the close below drop unsent data and send a reset.
        lg.l_linger = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    Close();
}

ssize_t Socket::Send(const void* data, std::size_t size) const {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
        n = ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t Socket::Recv(void* buffer, std::size_t size) const {
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t Socket::Peek(void* buffer, std::size_t size, bool dont_wait) const {
    const int flags = MSG_PEEK | (dont_wait ? MSG_DONTWAIT : 0);
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, size, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

int Socket::WaitReadable(int timeout_ms) const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    int rc;
    do {
        rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);  // a stray signal shortens nothing that matters here
    if (rc < 0) return -1;
    if (rc == 0) return 0;
    // POLLNVAL means the descriptor is not open, so it is reported as EBADF, like the check above.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;  // POLLIN, POLLHUP or POLLERR: a recv will not block
}

int Socket::BytesAvailable() const {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) < 0) return -1;
    return n;
}

bool Socket::SetTimeouts(std::uint32_t receive_ms, std::uint32_t send_ms) const {
    timeval rcv{};
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. 0 gives a
    // zero timeval, which means no time-out.
    rcv.tv_sec = static_cast<time_t>(receive_ms / 1000);
    rcv.tv_usec = static_cast<suseconds_t>((receive_ms % 1000) * 1000);
    timeval snd{};
    snd.tv_sec = static_cast<time_t>(send_ms / 1000);
    snd.tv_usec = static_cast<suseconds_t>((send_ms % 1000) * 1000);
    // Both options are tried even when the first fails; true only when both took.
    const bool ok_r = ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0;
    const bool ok_s = ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
    return ok_r && ok_s;
}

bool Socket::SetNonBlocking(bool non_blocking) const {
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0) return false;
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd_, F_SETFL, wanted) == 0;
}

Socket Socket::ConnectTcp4(const std::string& dotted_address, std::uint16_t port, int timeout_ms) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, dotted_address.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        return Socket();
    }
    // Opened non-blocking, so connect returns at once and the wait below can be bounded by
    // timeout_ms.
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.Valid()) return Socket();
    SetNoDelay(s.Fd());

    int rc = ::connect(s.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // A connect interrupted by a signal goes on in the background, so it is waited out like
    // EINPROGRESS.
    if (rc < 0 && errno != EINPROGRESS && errno != EINTR) return Socket();
    if (rc < 0) {
        pollfd p{};
        p.fd = s.Fd();
        p.events = POLLOUT;
        do {
            rc = ::poll(&p, 1, timeout_ms);
        } while (rc < 0 && errno == EINTR);
        // A poll time-out sets no errno, so it is set here; the destructor of `s` keeps it,
        // because Close restores errno.
        if (rc == 0) errno = ETIMEDOUT;
        if (rc <= 0) return Socket();
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says the attempt ended; SO_ERROR tells whether it failed, for example
        // with ECONNREFUSED.
        if (::getsockopt(s.Fd(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Socket();
        if (err != 0) {
            errno = err;
            return Socket();
        }
    }
    // Switched back so that callers get a blocking socket, as the header promises.
    if (!s.SetNonBlocking(false)) return Socket();
    return s;
}

void SetNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace vendrix
