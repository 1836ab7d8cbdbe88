#include "host/SocketClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <algorithm>
#include <unistd.h>

#include "platform/Socket.h"
#include "platform/TextFormat.h"

namespace vendrix {
namespace {

// Longest single wait on the socket: between two waits the time-out, the shutdown event and the
// connection's state are looked at, while data or a finished connect ends a wait at once.
constexpr std::uint32_t kWaitSliceMs = 10;

// poll(2) on one descriptor for up to `ms`; the poll result (EINTR counts as nothing ready).
int PollFor(int fd, short events, std::uint32_t ms, short& revents) {
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(std::min(ms, kWaitSliceMs)));
    revents = pfd.revents;
    if (n < 0 && errno == EINTR) return 0;
    return n;
}

}  // namespace

SocketClient::SocketClient(Event& shutdown, const TickSource& ticks) : shutdown_(shutdown), ticks_(ticks) {}

SocketClient::~SocketClient() { Close(); }

void SocketClient::SetLastError(int code, std::string text) {
    last_error_code_ = code;
    last_error_text_ = std::move(text);
}

bool SocketClient::SetBlocking(bool blocking) const {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd_, F_SETFL, flags) == 0;
}

bool SocketClient::Connect(const std::string& host, std::uint16_t port, std::uint32_t timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        int code = (rc == EAI_SYSTEM) ? errno : rc;
        if (rc == 0) code = EAI_NONAME;
        if (result != nullptr) ::freeaddrinfo(result);
        SetLastError(code, FormatText("DNS Lookup of '%s' Failed with Error %d.", host.c_str(), code));
        return false;
    }
    std::uint32_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
    return ConnectAddress(address, port, timeout_ms);
}

bool SocketClient::ConnectAddress(std::uint32_t ipv4_net_order, std::uint16_t port, std::uint32_t timeout_ms) {
    Close();
    peer_address_ = ipv4_net_order;
    peer_port_ = port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ipv4_net_order;
    addr.sin_port = htons(port);

    // Made non-blocking so that the connect can be bounded by the time-out; blocking again
    // once connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        SetLastError(kSocketCreateFailed, "Socket Creation Failed");
        return false;
    }
    SetNoDelay(fd_);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        SetBlocking(true);
        return true;
    }
    if (errno != EINPROGRESS) {
        int err = errno;
        // A refused loopback connect is reported at once by the stack; it is the same outcome
        // as a refusal seen while polling, so it gets the same code.
        if (err == ECONNREFUSED) {
            SetLastError(kConnectFailed, FormatText("Socket Error Trying to Connect Error %d", kConnectFailed));
        } else {
            SetLastError(err, FormatText("Got %d [0X%x] trying to Connect - Expected WSAEWOULDBLOCK", err,
                                     static_cast<unsigned>(err)));
        }
        Close();
        return false;
    }

    const Tick start = ticks_.Now();
    for (;;) {
        const std::uint32_t elapsed = TickElapsed(start, ticks_.Now());
        short revents = 0;
        const int n = PollFor(fd_, POLLOUT, elapsed < timeout_ms ? timeout_ms - elapsed : 0, revents);
        if (n < 0) {
            int err = errno;
            SetLastError(err, FormatText("Socket Error Trying to Connect Error %d", err));
            Close();
            return false;
        }
        if (n > 0) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
            if (so_error == 0 && (revents & (POLLERR | POLLHUP)) == 0) {
                SetBlocking(true);
                return true;
            }
            SetLastError(kConnectFailed, FormatText("Socket Error Trying to Connect Error %d", kConnectFailed));
            Close();
            return false;
        }
        if (TickExpired(start, ticks_.Now(), timeout_ms)) {
            SetLastError(kConnectFailed, FormatText("Socket Error Trying to Connect Error %d", kConnectFailed));
            Close();
            return false;
        }
    }
}

bool SocketClient::Close() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    return true;
}

bool SocketClient::IsAlive() const {
    if (fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, 0);
    if (n < 0) return errno == EINTR;  // a bad descriptor is dead; an interrupted poll is not news
    if (pfd.revents & (POLLNVAL | POLLERR)) return false;
    const bool readable = (pfd.revents & (POLLIN | POLLHUP)) != 0;
    char byte;
    ssize_t peeked = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) {
        switch (errno) {
            case EAGAIN:
            case EINPROGRESS:
                return true;  // nothing waiting; the connection stands
            default:
                return false;  // reset, aborted, shut down, not a socket, ...
        }
    }
    return !(readable && peeked == 0);
}

bool SocketClient::DataAvailable() const {
    if (fd_ < 0) return false;
    int count = 0;
    return ::ioctl(fd_, FIONREAD, &count) == 0 && count > 0;
}

int SocketClient::ReceiveTimed(void* buffer, std::size_t size, std::uint32_t timeout_ms) {
    if (fd_ < 0) return 0;
    // The recv itself tells what a separate liveness probe would: bytes, 0 once the peer has
    // closed, an error once the connection is broken (both end the wait with 0, nothing
    // received), or "nothing yet". Bytes already queued are taken without waiting.
    constexpr int kNothingYet = -2;
    auto receive = [&]() -> int {
        ssize_t n;
        do {
            n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) return static_cast<int>(n);
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingYet : 0;
    };
    int got = receive();
    if (got != kNothingYet) return got;

    const Tick start = ticks_.Now();
    for (;;) {
        const std::uint32_t elapsed = TickElapsed(start, ticks_.Now());
        if (elapsed >= timeout_ms) return 0;
        short revents = 0;
        // Data, the peer's close and an error all end the poll; a quiet slice needs no recv.
        if (PollFor(fd_, POLLIN, timeout_ms - elapsed, revents) != 0) {
            got = receive();
            if (got != kNothingYet) return got;
        }
        if (!awaiting_answer_ && shutdown_.IsSet()) return 0;
    }
}

int SocketClient::Send(const void* data, std::size_t length) {
    if (length == 0) return 0;
    if (fd_ < 0) {
        SetLastError(kSendFailed, FormatText("Socket Error Sending %d", kSendFailed));
        return kSocketError;
    }
    // One send call, as the protocol layer expects; a blocking socket hands over everything
    // unless the connection breaks.
    ssize_t n;
    do {
        n = ::send(fd_, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(kSendFailed, FormatText("Socket Error Sending %d", kSendFailed));
        return kSocketError;
    }
    return static_cast<int>(n);
}

}  // namespace vendrix
