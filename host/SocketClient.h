#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Event.h"
#include "platform/Tick.h"

namespace vendrix {

// Plain TCP client under the TLS channel: name lookup, connect with a time-out, liveness check,
// receive with a time budget that also watches the shutdown event, and send.
//
// Every failure is recorded in LastErrorCode()/LastErrorText(); nothing throws. A socket error
// number in a code or text is the errno value. The object owns its socket (closed by Close() and
// by destruction) and serves one connection at a time; it may connect again after Close().
//
// Threads: one thread at a time uses an object. The shutdown event and the tick source are
// borrowed and must outlive the object.
class SocketClient {
public:
    static constexpr int kSendFailed = 3003;
    static constexpr int kSocketCreateFailed = 3005;
    static constexpr int kConnectFailed = 3006;
    static constexpr int kNothingRecorded = 9999;
    static constexpr int kSocketError = -1;  // the result of a failed Send

    SocketClient(Event& shutdown, const TickSource& ticks);
    virtual ~SocketClient();  // Close()
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    // Resolves `host` (a DNS name or dotted IPv4 text, no port) to its first IPv4 address and
    // connects. A failed lookup records the resolver's error number (getaddrinfo's code) and
    // "DNS Lookup of '%s' Failed with Error %d.".
    bool Connect(const std::string& host, std::uint16_t port, std::uint32_t timeout_ms);

    // Non-blocking connect polled in 1 ms steps; `ipv4_net_order` and `port` as given (host
    // order for the port). A refused connect fails at once with 3006; no answer fails with 3006
    // once `timeout_ms` has passed. The socket is blocking again after a successful connect.
    bool ConnectAddress(std::uint32_t ipv4_net_order, std::uint16_t port, std::uint32_t timeout_ms);

    // Shuts down and closes the socket if open. Always true.
    bool Close();

    bool IsOpen() const { return fd_ >= 0; }

    // False when the socket is closed, broken, or the peer has closed its side and nothing
    // is left to read.
    bool IsAlive() const;

    // True when bytes are waiting to be read.
    bool DataAvailable() const;

    // One recv of up to `size` bytes within `timeout_ms`; the shutdown event is looked at every
    // 10 ms of waiting, unless an answer is awaited (AwaitAnswer). Returns the count, or 0 when
    // nothing came (time-out, peer closed, connection broken, shutdown event set, socket closed).
    int ReceiveTimed(void* buffer, std::size_t size, std::uint32_t timeout_ms);

    // One send. A length of 0 sends nothing and returns 0. On failure records 3003 and
    // "Socket Error Sending 3003" and returns kSocketError. Never raises SIGPIPE.
    int Send(const void* data, std::size_t length);

    int LastErrorCode() const { return last_error_code_; }
    const std::string& LastErrorText() const { return last_error_text_; }

    // The peer of the last connect (network order address, host order port).
    std::uint32_t PeerAddress() const { return peer_address_; }
    std::uint16_t PeerPort() const { return peer_port_; }

protected:
    // While set, a receive waits out its own time-out even when the shutdown event is set: a
    // request has gone out, and the host may be approving it; an answer cut off by the stop
    // would leave an approval that nobody can record or reverse.
    void AwaitAnswer(bool awaiting) { awaiting_answer_ = awaiting; }
    void SetLastError(int code, std::string text);
    Event& StopEvent() const { return shutdown_; }
    const TickSource& Ticks() const { return ticks_; }

private:
    bool SetBlocking(bool blocking) const;

    Event& shutdown_;
    const TickSource& ticks_;
    bool awaiting_answer_ = false;
    int fd_ = -1;
    std::uint32_t peer_address_ = 0;
    std::uint16_t peer_port_ = 0;
    int last_error_code_ = kNothingRecorded;
    std::string last_error_text_;
};

}  // namespace vendrix
