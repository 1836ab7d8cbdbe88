/*
 * Runs the byte-level side of one client connection. WSServer attaches the accepted socket, then
 * runs either the normal session or the refused session. The normal session reads one CR LF-ended
 * line, discards whatever else is queued and answers that the connection succeeded. The refused
 * session answers any first bytes with the too-many-connections text. Before Attach, every helper
 * answers -1, false or nothing.
 */
#include "client/WSSession.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>

namespace vendrix {

namespace {

constexpr int kLineLimit = 99;
constexpr int kRefusedReadSize = 255;
constexpr int kDrainChunk = 256;

}  // namespace

// The socket is not owned: it belongs to the server's connection record, which is released only
// after the session has been destroyed.
void WSSession::Attach(Socket* socket, const sockaddr_in& peer, int listening_fd, WSServer* server) {
    socket_ = socket;
    peer_ = peer;
    listening_fd_ = listening_fd;
    server_ = server;
}

void WSSession::RunNormalSession() {
    char line[kLineLimit + 1];
    // Any bytes count, even 99 without a CR LF; nothing is sent when the peer closes or the read
    // fails first.
    if (ReceiveLine(line, kLineLimit) > 0) {
        Drain();
        SendText(kConnectSuccessfulText);
    }
}

void WSSession::RunRefusedSession() {
    char buffer[kRefusedReadSize + 1];
    // A wait of 0 skips the poll, so this read blocks for up to the socket's receive time-out that
    // the server set.
    if (Receive(buffer, kRefusedReadSize, 0) > 0) SendText(kTooManyConnectionsText);
}

int WSSession::SendText(const std::string& text) { return Send(text.data(), text.size()); }

int WSSession::Send(const void* data, std::size_t size) {
    if (socket_ == nullptr) return -1;
    return static_cast<int>(socket_->Send(data, size));
}

int WSSession::Receive(void* buffer, int size, int wait_seconds) {
    const std::uint32_t wait_ms = wait_seconds > 0 ? static_cast<std::uint32_t>(wait_seconds) * 1000u : 0u;
    return ReceiveWithin(buffer, size, wait_ms);
}

int WSSession::ReceiveWithin(void* buffer, int size, std::uint32_t wait_ms) {
    if (socket_ == nullptr || size <= 0) return -1;
    const int poll_ms = static_cast<int>(std::min<std::uint32_t>(wait_ms, std::numeric_limits<int>::max()));
    // Nothing readable in time returns 0, the same as an orderly close; waits above the int range
    // are clamped for the poll.
    if (wait_ms > 0 && socket_->WaitReadable(poll_ms) != 1) return 0;
    return static_cast<int>(socket_->Recv(buffer, static_cast<std::size_t>(size)));
}

int WSSession::ReceiveLine(char* buffer, int size) {
    if (socket_ == nullptr || size <= 0) return -1;
    int total = 0;
    while (total < size) {
        // Peek first so that bytes after the line end stay queued for whoever reads next.
        const ssize_t seen = socket_->Peek(buffer + total, static_cast<std::size_t>(size - total), false);
        if (seen <= 0) return total > 0 ? total : static_cast<int>(seen);
        int take = static_cast<int>(seen);
        bool line_end = false;
        for (int i = total; i < total + static_cast<int>(seen); ++i) {
            // The CR may come from an earlier pass: peeking "AB\r" takes 3 bytes, then peeking
            // "\nCD" finds the LF at index 3 and takes 1, leaving "CD" queued.
            if (buffer[i] == '\n' && i > 0 && buffer[i - 1] == '\r') {
                take = i + 1 - total;
                line_end = true;
                break;
            }
        }
        const ssize_t got = socket_->Recv(buffer + total, static_cast<std::size_t>(take));
        if (got <= 0) return total > 0 ? total : static_cast<int>(got);
        total += static_cast<int>(got);
        // A short Recv keeps the loop fetching the rest; with no CR LF in `size` bytes the line is
        // cut there, and the buffer is never NUL-terminated.
        if (line_end && got == take) break;
    }
    return total;
}

void WSSession::Drain() {
    if (socket_ == nullptr) return;
    char scratch[kDrainChunk];
    // Discards only what is queued now, 256 bytes at a time; bytes arriving later stay.
    while (socket_->BytesAvailable() > 0) {
        if (socket_->Recv(scratch, sizeof scratch) <= 0) break;
    }
}

bool WSSession::IsAlive() {
    if (socket_ == nullptr) return false;
    const int readable = socket_->WaitReadable(0);
    // Only these poll failures end it here; any other failure still goes on to the peek.
    if (readable < 0 && (errno == EBADF || errno == ENOTSOCK || errno == ENETDOWN)) return false;

    char byte;
    ssize_t peeked = socket_->Peek(&byte, 1, true);
    if (peeked < 0) {
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                // Nothing queued counts as zero bytes peeked, which means a close only when the
                // poll reported the socket readable.
                peeked = 0;
                break;
            case EINPROGRESS:
                return true;
            case ECONNRESET:
            case EINTR:
            case EFAULT:
            case EINVAL:
            case ENOTSOCK:
            case EMSGSIZE:
            case EOPNOTSUPP:
            case ENETDOWN:
            case ENETRESET:
            case ECONNABORTED:
            case EISCONN:
            case ESHUTDOWN:
            case ETIMEDOUT:
            case EBADF:
            case ENOTCONN:
                return false;
            default:
                return true;
        }
    }
    // Readable with nothing to read is the peer's orderly close.
    return !(readable == 1 && peeked == 0);
}

}  // namespace vendrix
