#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Socket.h"

namespace vendrix {

class WSServer;

// One client connection, run to its end on the connection's own thread (see WSServer).
// The base class answers with two fixed texts; the client protocol derives from it and
// replaces RunNormalSession and RunRefusedSession.
//
// The socket belongs to the listener's connection record: the session borrows it from
// registration until it is destroyed, and must not close it. Every member runs on the
// connection thread only.
class WSSession {
public:
    static constexpr const char* kConnectSuccessfulText = "Connect Successful ... Now Disconnecting.";
    static constexpr const char* kTooManyConnectionsText = "Too Many Connections, Please Try Later.";

    WSSession() = default;
    virtual ~WSSession() = default;
    WSSession(const WSSession&) = delete;
    WSSession& operator=(const WSSession&) = delete;

    // Within the connection limit: read one line; if anything came, discard the rest that is
    // waiting and send kConnectSuccessfulText.
    virtual void RunNormalSession();

    // Over the connection limit: receive up to 255 bytes; if any came, send kTooManyConnectionsText.
    virtual void RunRefusedSession();

    // One send of the whole text, not retried when only part goes out. The send result: bytes
    // sent, or -1.
    int SendText(const std::string& text);
    int Send(const void* data, std::size_t size);

    // With `wait_seconds` > 0: 0 when nothing is readable within that time; otherwise one
    // receive's result (bytes, 0 at the peer's close, -1 on error or socket time-out).
    int Receive(void* buffer, int size, int wait_seconds);
    // The same with the wait in milliseconds (0: no wait test, receive at once).
    int ReceiveWithin(void* buffer, int size, std::uint32_t wait_ms);

    // Reads bytes up to and including CR LF, at most `size` bytes, never consuming past the
    // line end. Bytes read, 0 at the peer's close, -1 on error or socket time-out.
    int ReceiveLine(char* buffer, int size);

    // Discards everything that can be read at once.
    void Drain();

    // False once the peer has closed or reset the connection or the socket is unusable.
    bool IsAlive();

    int SocketHandle() const { return socket_ != nullptr ? socket_->Fd() : -1; }
    const sockaddr_in& PeerAddress() const { return peer_; }
    int ListeningSocketHandle() const { return listening_fd_; }
    WSServer* Server() const { return server_; }

private:
    friend class WSServer;
    void Attach(Socket* socket, const sockaddr_in& peer, int listening_fd, WSServer* server);

    Socket* socket_ = nullptr;  // borrowed from the connection record
    sockaddr_in peer_{};
    int listening_fd_ = -1;
    WSServer* server_ = nullptr;
};

}  // namespace vendrix
