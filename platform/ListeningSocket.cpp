/*
 * Builds the listening socket step by step in a local Socket and moves it into socket_ only after
 * every step has succeeded, so on any failure the local Socket closes the partial one and nothing
 * stays open. Accept retries on signal interruption and turns on no-delay for each accepted
 * connection.
 */
#include "platform/ListeningSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

namespace vendrix {

ListeningSocket::Status ListeningSocket::Listen(int port, int backlog) {
    Close();
    last_error_ = 0;
    // Out-of-range ports fail as a bind error with EINVAL before any socket is created.
    if (port < 0 || port > 65535) {
        last_error_ = EINVAL;
        return Status::BindFailed;
    }
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) {
        last_error_ = errno;
        return Status::SocketFailed;
    }
    const int on = 1;
    if (::setsockopt(s.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        last_error_ = errno;
        return Status::SocketFailed;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(s.Fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        last_error_ = errno;
        return Status::BindFailed;
    }
    if (::listen(s.Fd(), backlog) != 0) {
        last_error_ = errno;
        return Status::ListenFailed;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel chooses the port, so the real one is read back; if that read fails
    // the requested number is kept.
    if (::getsockname(s.Fd(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        bound_port_ = ntohs(bound.sin_port);
    else
        bound_port_ = port;
    socket_ = std::move(s);
    return Status::Ok;
}

Socket ListeningSocket::Accept(sockaddr_in& peer) const {
    peer = sockaddr_in{};
    int fd;
    do {
        socklen_t len = sizeof peer;
        fd = ::accept4(socket_.Fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) SetNoDelay(fd);
    // On failure the negative descriptor is wrapped unchanged, which callers detect with Valid().
    return Socket(fd);
}

void ListeningSocket::Shutdown() const {
    // shutdown rather than close, so the descriptor stays open for the accept thread while its
    // blocked accept4 returns.
    if (socket_.Valid()) ::shutdown(socket_.Fd(), SHUT_RDWR);
}

void ListeningSocket::Close() {
    socket_.ShutdownAndClose();
    bound_port_ = -1;
}

}  // namespace vendrix
