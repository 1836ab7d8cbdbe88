#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vendrix {

// Owns one connected (or accepted) stream socket descriptor and closes it on destruction.
// Move-only. The I/O members are thin wrappers over the system calls: they return what the
// call returned and leave the reason in errno, so callers can map errors as they need.
//
// Threads: the descriptor may be used by one thread at a time; Fd() may be read by any thread
// that knows the object is alive.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int Fd() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

    // Gives up ownership; the caller must close the returned descriptor.
    int Release();

    // Closes the descriptor (if any). Errors of close are ignored: the descriptor is gone anyway.
    void Close();

    // Shuts down both directions, then closes; the peer sees an orderly end of stream.
    void ShutdownAndClose();

    // One send of `size` bytes, never raising SIGPIPE. Bytes sent, or -1 (errno set).
    ssize_t Send(const void* data, std::size_t size) const;

    // One recv of up to `size` bytes; retried only when a signal interrupted it before any data.
    // Bytes read, 0 at the peer's orderly close, -1 on error or receive time-out (errno set).
    ssize_t Recv(void* buffer, std::size_t size) const;

    // Like Recv but leaves the bytes queued. With `dont_wait` it never blocks (EAGAIN instead).
    ssize_t Peek(void* buffer, std::size_t size, bool dont_wait) const;

    // Polls for readability (data, end of stream or a pending error). 1 readable, 0 not within
    // `timeout_ms` (0 = just test), -1 on error (errno set; EBADF for an invalid descriptor).
    int WaitReadable(int timeout_ms) const;

    // Bytes that can be read at once without blocking, or -1 on error.
    int BytesAvailable() const;

    // Receive and send time-outs for blocking calls, in milliseconds (0 = none).
    bool SetTimeouts(std::uint32_t receive_ms, std::uint32_t send_ms) const;

    bool SetNonBlocking(bool non_blocking) const;

    // Closes with a reset instead of an orderly end (linger 0). Used by tests to simulate a
    // peer that vanishes.
    void AbortiveClose();

    // Connects to a dotted IPv4 address and port, giving up after `timeout_ms`. An invalid
    // Socket on failure (errno set). The returned socket is blocking.
    static Socket ConnectTcp4(const std::string& dotted_address, std::uint16_t port, int timeout_ms);

private:
    int fd_ = -1;
};

// Turns off Nagle's algorithm on a TCP socket. Every protocol here is request/answer with
// small writes; without this a second small write waits for the peer's delayed ACK (~40 ms).
void SetNoDelay(int fd);

}  // namespace vendrix
