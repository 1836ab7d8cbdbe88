#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/TlsHandles.h"

namespace vendrix {

// A TLS client session over a connected non-blocking stream socket that it does not own. The
// server must present a chain to the system trust store or to the anchors of `ca_file`, for
// `host`: a DNS name (also sent as SNI) or an IP address, checked against the certificate's
// names. A refused certificate fails the handshake; nothing is sent before it passes.
//
// Threads: one thread at a time, as the socket it runs over.
class TlsClientStream {
public:
    // Handshake within `timeout_ms`; `stop` ends the wait early. False with `error` set (the
    // stream is then inactive).
    bool Start(int fd, const std::string& host, const std::string& ca_file, std::uint32_t timeout_ms,
               const std::function<bool()>& stop, std::string& error);

    bool Active() const { return ssl_ != nullptr; }

    // As recv/send on a non-blocking socket: bytes moved, 0 at the peer's close (Receive), or
    // -1 with errno (EAGAIN: try again once the socket is ready; EPROTO: the record layer
    // failed). A Send that met EAGAIN must be repeated with at least the same bytes.
    ssize_t Receive(char* buffer, std::size_t size);
    ssize_t Send(const char* data, std::size_t size);

    // Sends the close notification without waiting for the peer's, and ends the session.
    void Close();

private:
    ssize_t Result(int n);

    SslCtxPtr ctx_;
    SslPtr ssl_;
};

}  // namespace vendrix
