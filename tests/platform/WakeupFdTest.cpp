/*
 * Checks WakeupFd. Notifications made before a wait collapse into one, which the wait consumes,
 * and a notify from another thread wakes a blocked wait. WaitWith reports 1 when the socket is
 * readable, 2 for a notification alone, 0 on timeout and -1 for an invalid descriptor.
 */
#include "platform/WakeupFd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/FileDescriptor.h"

namespace vendrix {
namespace {

TEST(WakeupFdTest, NotificationsCollapseAndAreConsumedOnce) {
    WakeupFd wake;
    EXPECT_FALSE(wake.Wait(0));
    wake.Notify();
    wake.Notify();
    EXPECT_TRUE(wake.Wait(0));
    // Wait already consumed the doubled notification, so Clear finds nothing left.
    EXPECT_FALSE(wake.Clear());

    std::thread notifier([&] { wake.Notify(); });
    EXPECT_TRUE(wake.Wait(10000));
    notifier.join();
}

TEST(WakeupFdTest, WaitWithTellsTheSocketFromTheNotification) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    FileDescriptor near(pair[0]);
    FileDescriptor far(pair[1]);
    WakeupFd wake;

    EXPECT_EQ(wake.WaitWith(near.Get(), 0), 0);
    wake.Notify();
    EXPECT_EQ(wake.WaitWith(near.Get(), 10000), 2);
    EXPECT_EQ(wake.WaitWith(near.Get(), 0), 0);  // consumed

    // Readable data wins and leaves a pending notification for the next wait.
    ASSERT_TRUE(WriteAll(far.Get(), "x"));
    wake.Notify();
    EXPECT_EQ(wake.WaitWith(near.Get(), 10000), 1);
    EXPECT_TRUE(wake.Clear());

    EXPECT_EQ(wake.WaitWith(-1, 0), -1);
}

}  // namespace
}  // namespace vendrix
