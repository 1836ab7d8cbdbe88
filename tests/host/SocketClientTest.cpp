/*
 * Exercises SocketClient, a TCP client built around a shutdown Event and a tick source, against a
 * Listener on a kernel-chosen loopback port. The tests cover the initial state (code 9999, empty
 * text), a refused connect that fails at once with 3006, sending and timed receiving, detecting a
 * peer that has closed, the stop event ending a long receive early, and a connect that never
 * completes under a tick source that jumps ahead.
 */
#include "host/SocketClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vendrix {
namespace {

using Clock = std::chrono::steady_clock;

// A loopback listener; Accept() hands out the peer's descriptor.
class Listener {
public:
    // The zeroed port asks the kernel for a free one, and getsockname then reads back which port
    // it chose.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The backlog is small so that the pending-connect test can fill it with only a few
        // clients.
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t Port() const { return port_; }
    int Accept() { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_;
    std::uint16_t port_;
};

// This default tick source is shared by every test that does not need controlled time.
const MonotonicTicks kTicks{};

TEST(SocketClientTest, FreshObjectHasNothingRecorded) {
    Event stop;
    SocketClient client(stop, kTicks);
    EXPECT_EQ(client.LastErrorCode(), 9999);
    EXPECT_EQ(client.LastErrorText(), "");
    char buf[4];
    EXPECT_EQ(client.ReceiveTimed(buf, sizeof buf, 100), 0);  // closed socket: 0 at once
    EXPECT_FALSE(client.IsAlive());
}

TEST(SocketClientTest, RefusedConnectFailsAtOnceWith3006) {
    // The listener is destroyed at the end of this block, so connecting to its port is refused.
    std::uint16_t port;
    {
        Listener gone;
        port = gone.Port();
    }
    Event stop;
    SocketClient client(stop, kTicks);
    auto start = Clock::now();
    EXPECT_FALSE(client.Connect("127.0.0.1", port, 5000));
    // The call returns well within the 5000 ms time-out, because a refused connect does not wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(client.LastErrorCode(), 3006);
    EXPECT_EQ(client.LastErrorText(), "Socket Error Trying to Connect Error 3006");
    EXPECT_FALSE(client.IsOpen());
}

TEST(SocketClientTest, SendReceiveAndPeerClose) {
    Listener listener;
    Event stop;
    SocketClient client(stop, kTicks);
    ASSERT_TRUE(client.Connect("localhost", listener.Port(), 2000)) << client.LastErrorText();
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(client.IsAlive());

    EXPECT_EQ(client.Send("", 0), 0);  // nothing sent, nothing recorded
    EXPECT_EQ(client.LastErrorCode(), 9999);
    EXPECT_EQ(client.Send("ping", 4), 4);
    char buf[16];
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 4);

    char in[16];
    auto start = Clock::now();
    EXPECT_EQ(client.ReceiveTimed(in, sizeof in, 0), 0);  // time-out 0, nothing queued: at once
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));

    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    EXPECT_EQ(client.ReceiveTimed(in, sizeof in, 1000), 4);
    EXPECT_EQ(std::string(in, 4), "pong");

    ::close(peer);
    // The short sleep lets the peer's close reach the client before IsAlive checks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(client.IsAlive());
    start = Clock::now();
    // After the peer has closed, a receive returns 0 quickly despite its 5000 ms time-out.
    EXPECT_EQ(client.ReceiveTimed(in, sizeof in, 5000), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
}

TEST(SocketClientTest, ShutdownEventEndsAWaitingReceive) {
    Listener listener;
    Event stop;
    SocketClient client(stop, kTicks);
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port(), 2000));
    int peer = listener.Accept();
    // This thread sets the stop event 50 ms after start, while ReceiveTimed is blocked.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.Set();
    });
    char in[16];
    auto start = Clock::now();
    EXPECT_EQ(client.ReceiveTimed(in, sizeof in, 35000), 0);
    // The receive must end within 100 ms of the event being set, far short of its 35000 ms
    // time-out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50 + 100));
    setter.join();
    ::close(peer);
}

// A tick source that jumps ahead on every reading, so a long connect time-out passes at once.
class JumpingTicks : public TickSource {
public:
    // Now() is const, so the counter is mutable; each reading advances it by 1000.
    Tick Now() const override { return now_ += 1000; }

private:
    mutable Tick now_ = 0xFFFFF000u;  // also crosses the wrap-around
};

TEST(SocketClientTest, ConnectThatNeverCompletesTimesOutWith3006) {
    // A listener whose backlog is full leaves further connects pending (SYNs dropped).
    Listener listener;
    Event stop;
    // The fillers are kept alive so their connections keep occupying the listener's backlog.
    std::vector<std::unique_ptr<SocketClient>> fillers;
    JumpingTicks ticks;
    SocketClient client(stop, ticks);
    bool pending_seen = false;
    // Up to 16 connects are tried, and the loop stops at the first one that fails.
    for (int i = 0; i < 16 && !pending_seen; ++i) {
        auto filler = std::make_unique<SocketClient>(stop, ticks);
        if (!filler->Connect("127.0.0.1", listener.Port(), 5000)) {
            pending_seen = true;
            EXPECT_EQ(filler->LastErrorCode(), 3006);
            EXPECT_EQ(filler->LastErrorText(), "Socket Error Trying to Connect Error 3006");
        }
        fillers.push_back(std::move(filler));
    }
    // The test is skipped when the stack accepted every connect and none stayed pending.
    if (!pending_seen) GTEST_SKIP() << "the stack completed every connect";
}

}  // namespace
}  // namespace vendrix
