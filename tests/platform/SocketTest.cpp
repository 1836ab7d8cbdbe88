/*
 * Tests wrappers over POSIX TCP sockets on loopback. ListeningSocket binds, listens and accepts,
 * while Socket connects, sends, receives, peeks and closes, reporting failure as -1 with errno.
 * LoopbackPair listens on port 0 and connects to the port the kernel chose, so tests never depend
 * on a fixed free port. Socket owns its descriptor and hands it over on move.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ListeningSocket.h"

namespace vendrix {
namespace {

// Upper bound in milliseconds for each connect attempt.
constexpr int kConnectMs = 2000;

// A connected pair over loopback: the client side and the accepted side.
struct LoopbackPair {
    ListeningSocket listener;
    Socket client;
    Socket server;

    bool Open() {
        // Port 0 lets the kernel choose; 5 is the backlog.
        if (listener.Listen(0, 5) != ListeningSocket::Status::Ok) return false;
        client = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(listener.BoundPort()), kConnectMs);
        sockaddr_in peer{};
        // The connect has already completed, so Accept takes the queued connection without
        // waiting.
        server = listener.Accept(peer);
        return client.Valid() && server.Valid();
    }
};

TEST(ListeningSocketTest, PortZeroReportsTheBoundPortAndAcceptsWithPeerAddress) {
    ListeningSocket listener;
    // -1 stands for no bound port, both before Listen and after Close.
    EXPECT_EQ(listener.BoundPort(), -1);
    ASSERT_EQ(listener.Listen(0, 5), ListeningSocket::Status::Ok);
    ASSERT_GT(listener.BoundPort(), 0);

    Socket client = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(listener.BoundPort()), kConnectMs);
    ASSERT_TRUE(client.Valid());
    sockaddr_in peer{};
    Socket accepted = listener.Accept(peer);
    ASSERT_TRUE(accepted.Valid());
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

    listener.Close();
    EXPECT_FALSE(listener.Valid());
    EXPECT_EQ(listener.BoundPort(), -1);
}

TEST(ListeningSocketTest, PortWithAnActiveListenerFailsTheBind) {
    ListeningSocket first;
    ASSERT_EQ(first.Listen(0, 5), ListeningSocket::Status::Ok);
    ListeningSocket second;
    EXPECT_EQ(second.Listen(first.BoundPort(), 5), ListeningSocket::Status::BindFailed);
    // LastError keeps the errno of the failed bind.
    EXPECT_EQ(second.LastError(), EADDRINUSE);
    EXPECT_FALSE(second.Valid());
}

TEST(ListeningSocketTest, RestartBindsAtOnceWhileAnOldConnectionLingers) {
    ListeningSocket listener;
    ASSERT_EQ(listener.Listen(0, 5), ListeningSocket::Status::Ok);
    const int port = listener.BoundPort();
    Socket client = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(port), kConnectMs);
    sockaddr_in peer{};
    Socket accepted = listener.Accept(peer);
    ASSERT_TRUE(accepted.Valid());
    // The server side closes first, so its end of the connection stays in TIME_WAIT on `port`.
    accepted.ShutdownAndClose();
    char byte;
    // A return of 0 is end of stream: the client saw the server's close before the listener is
    // closed.
    EXPECT_EQ(client.Recv(&byte, 1), 0);
    client.Close();
    listener.Close();

    ListeningSocket again;
    // The same port must bind again at once despite the TIME_WAIT entry left by the server-side
    // close.
    EXPECT_EQ(again.Listen(port, 5), ListeningSocket::Status::Ok);
}

TEST(ListeningSocketTest, ShutdownWakesABlockedAccept) {
    ListeningSocket listener;
    ASSERT_EQ(listener.Listen(0, 5), ListeningSocket::Status::Ok);
    bool accepted = true;
    std::thread t([&] {
        sockaddr_in peer{};
        // Accept blocks until Shutdown from the main thread wakes it with an invalid socket; the
        // 20 ms sleep gives the thread time to block first.
        accepted = listener.Accept(peer).Valid();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener.Shutdown();
    t.join();
    EXPECT_FALSE(accepted);
}

TEST(ListeningSocketTest, OutOfRangePortIsRefused) {
    ListeningSocket listener;
    // Ports outside 0..65535 are refused as a bind failure.
    EXPECT_EQ(listener.Listen(65536, 5), ListeningSocket::Status::BindFailed);
    EXPECT_EQ(listener.Listen(-1, 5), ListeningSocket::Status::BindFailed);
}

TEST(SocketTest, ConnectToAPortWithoutListenerFails) {
    ListeningSocket listener;
    ASSERT_EQ(listener.Listen(0, 5), ListeningSocket::Status::Ok);
    const int port = listener.BoundPort();
    // Closing the listener leaves the port with no listener, so the connect is refused and errno
    // says so.
    listener.Close();
    Socket s = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(port), kConnectMs);
    EXPECT_FALSE(s.Valid());
    EXPECT_EQ(errno, ECONNREFUSED);
    // Text that is not an address fails to connect.
    EXPECT_FALSE(Socket::ConnectTcp4("not-an-address", 80, kConnectMs).Valid());
}

TEST(SocketTest, SendRecvPeekAndReadability) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    // WaitReadable returns 0 on timeout, 1 when readable and -1 on error.
    EXPECT_EQ(pair.server.WaitReadable(10), 0);
    EXPECT_EQ(pair.server.BytesAvailable(), 0);

    ASSERT_EQ(pair.client.Send("hello", 5), 5);
    EXPECT_EQ(pair.server.WaitReadable(2000), 1);
    char buf[16] = {};
    // Peek leaves the bytes queued, so BytesAvailable still reports 5 afterwards.
    EXPECT_EQ(pair.server.Peek(buf, sizeof buf, true), 5);
    EXPECT_EQ(pair.server.BytesAvailable(), 5);
    EXPECT_EQ(pair.server.Recv(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    EXPECT_EQ(pair.server.Recv(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "lo");
    // With the flag set, Peek on an empty queue returns -1 with EAGAIN instead of blocking.
    EXPECT_EQ(pair.server.Peek(buf, 1, true), -1);
    EXPECT_EQ(errno, EAGAIN);

    pair.client.ShutdownAndClose();
    // End of stream counts as readable, and the following Recv returns 0.
    EXPECT_EQ(pair.server.WaitReadable(2000), 1);  // end of stream is readable
    EXPECT_EQ(pair.server.Recv(buf, sizeof buf), 0);
}

TEST(SocketTest, ReceiveTimeoutEndsABlockingRecv) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_TRUE(pair.server.SetTimeouts(50, 50));
    char buf[4];
    // With no data sent, the 50 ms receive timeout ends the blocking Recv with -1.
    EXPECT_EQ(pair.server.Recv(buf, sizeof buf), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST(SocketTest, SendToAResetPeerFailsWithoutKillingTheProcess) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    // AbortiveClose resets the connection, which the server sees as readable.
    pair.client.AbortiveClose();
    ASSERT_EQ(pair.server.WaitReadable(2000), 1);
    // The first send may still be taken by the kernel; a later one must fail, not raise SIGPIPE.
    ssize_t rc = 0;
    // Up to 10 sends are tried until one fails; a SIGPIPE here would kill the test process instead
    // of returning -1.
    for (int i = 0; i < 10 && rc >= 0; ++i) rc = pair.server.Send("x", 1);
    EXPECT_EQ(rc, -1);
}

TEST(SocketTest, InvalidSocketReportsErrors) {
    Socket none;
    EXPECT_FALSE(none.Valid());
    // A default-constructed socket has no descriptor, so every call fails with -1 and EBADF.
    EXPECT_EQ(none.WaitReadable(0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(none.Send("x", 1), -1);
    EXPECT_EQ(none.BytesAvailable(), -1);
}

TEST(SocketTest, MoveTransfersOwnership) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    const int fd = pair.server.Fd();
    Socket moved(std::move(pair.server));
    // Moving leaves the source without a descriptor, so only one object ever closes it.
    EXPECT_FALSE(pair.server.Valid());
    EXPECT_EQ(moved.Fd(), fd);
    Socket assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Fd(), fd);
    assigned.Close();
    char byte;
    // Closing the socket that now owns the descriptor is seen by the peer as end of stream.
    EXPECT_EQ(pair.client.Recv(&byte, 1), 0);  // the peer saw the close
}

}  // namespace
}  // namespace vendrix
