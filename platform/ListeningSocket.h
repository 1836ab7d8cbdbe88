#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "platform/Socket.h"

namespace vendrix {

// Owns one listening TCP socket on all local IPv4 addresses. SO_REUSEADDR is set so that a
// restarted server binds at once while old connections linger in TIME_WAIT; a port on which
// another socket is actively listening still fails the bind.
//
// Threads: Listen, Close and Shutdown belong to the owner's control thread; Accept is called by
// one accept thread, which Shutdown may wake from another thread.
class ListeningSocket {
public:
    enum class Status { Ok, SocketFailed, BindFailed, ListenFailed };

    ListeningSocket() = default;

    // Creates, binds (port 0 picks a free port) and listens; any earlier socket is closed first.
    // On failure nothing stays open and LastError() holds the errno.
    Status Listen(int port, int backlog);

    // Blocks until a connection arrives. An invalid Socket on failure (errno set; a signal
    // interruption is retried). `peer` receives the client's IPv4 address.
    Socket Accept(sockaddr_in& peer) const;

    // Makes a blocked Accept return at once with an error; the socket accepts nothing more.
    void Shutdown() const;

    void Close();

    bool Valid() const { return socket_.Valid(); }
    int Fd() const { return socket_.Fd(); }
    int BoundPort() const { return bound_port_; }  // -1 until listening
    int LastError() const { return last_error_; }

private:
    Socket socket_;
    int bound_port_ = -1;
    int last_error_ = 0;
};

}  // namespace vendrix
