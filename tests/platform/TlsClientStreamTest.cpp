// The TLS stream over a peer that has already gone: every call ends with an error, and none
// raises SIGPIPE (which would end the process where it is not ignored).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/TlsClientStream.h"

namespace vendrix {
namespace {

TEST(TlsClientStreamTest, APeerThatHasGoneEndsTheHandshakeNotTheProcess) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);  // the first write of the handshake meets EPIPE
    TlsClientStream stream;
    std::string error;
    EXPECT_FALSE(stream.Start(fds[0], "localhost", "", 1000, [] { return false; }, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(stream.Active());
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "left pending for the thread";
    ::close(fds[0]);
}

}  // namespace
}  // namespace vendrix
