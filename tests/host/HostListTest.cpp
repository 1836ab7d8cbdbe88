/*
 * Checks HostList as a ring and NoticeQueue as a bounded queue. HostList skips empty host texts
 * and wraps past the last host, Advance can move it to a no-current state, and SetHosts resets it
 * to the first host. NoticeQueue drops on overflow, counts the drops, keeps the rest in order and
 * empties on Drain. TrafficLineText maps a kind and a number to a fixed line of text.
 */
#include "host/HostList.h"

#include <gtest/gtest.h>

#include "platform/NoticeQueue.h"

namespace vendrix {
namespace {

// On an empty list every read fails and leaves the output string untouched; SetHosts with only
// empty texts also returns false.
TEST(HostListTest, EmptyListGivesNothing) {
    HostList list;
    std::string h = "untouched";
    EXPECT_FALSE(list.CurrentHost(h));
    EXPECT_FALSE(list.NextHost(h));
    EXPECT_FALSE(list.Advance());
    EXPECT_EQ(h, "untouched");
    EXPECT_FALSE(list.SetHosts("", "", "", ""));
}

// Trace: the texts "", a, "", b give the ring [a, b]. NextHost goes a to b and then back to a.
// Advance from a makes b current, and Advance from b leaves none current, so the next read gives
// a.
TEST(HostListTest, SkipsEmptyTextsAndWrapsAsARing) {
    HostList list;
    ASSERT_TRUE(list.SetHosts("", "a", "", "b"));
    EXPECT_EQ(list.Hosts(), (std::vector<std::string>{"a", "b"}));
    std::string h;
    ASSERT_TRUE(list.CurrentHost(h));
    EXPECT_EQ(h, "a");
    ASSERT_TRUE(list.NextHost(h));
    EXPECT_EQ(h, "b");
    ASSERT_TRUE(list.NextHost(h));  // past the end: back to the first
    EXPECT_EQ(h, "a");
    ASSERT_TRUE(list.Advance());
    ASSERT_TRUE(list.CurrentHost(h));
    EXPECT_EQ(h, "b");
    ASSERT_TRUE(list.Advance());  // to none; the next read starts at the first
    ASSERT_TRUE(list.CurrentHost(h));
    EXPECT_EQ(h, "a");
}

// On a fresh list NextHost starts at the first host. A later SetHosts makes the new first host
// current again, whatever was current before.
TEST(HostListTest, NextFromNoneIsTheFirstAndSetHostsResetsCurrent) {
    HostList list;
    list.SetHosts("a", "b", "c", "");
    std::string h;
    ASSERT_TRUE(list.NextHost(h));
    EXPECT_EQ(h, "a");
    list.NextHost(h);
    EXPECT_EQ(h, "b");
    list.SetHosts("x", "y", "", "");
    ASSERT_TRUE(list.CurrentHost(h));
    EXPECT_EQ(h, "x");
}

// With capacity 3, the fourth post drops the oldest, PostSending(3). So Drain returns the received
// line, the Sending 1 line and "hello", Dropped is 1 and the queue is left empty.
TEST(HostListTest, NoticeQueueCarriesTrafficLinesInOrderAndIsBounded) {
    NoticeQueue q(3);
    q.PostSending(3);
    q.PostReceived(3);
    q.PostSending(1);
    q.PostText("hello");
    EXPECT_EQ(q.Dropped(), 1u);
    const auto notices = q.Drain();
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].text, "Service Discovery Response Received from FDMS.(Pinging Servers will commence.)");
    EXPECT_EQ(notices[1].kind, NoticeKind::Sending);
    EXPECT_EQ(notices[1].param, 1);
    EXPECT_EQ(notices[1].text, "Sending Batch Detail (IP) to FDMS.");
    EXPECT_EQ(notices[2].text, "hello");
    EXPECT_EQ(TrafficLineText(NoticeKind::Sending, 0), "Sending Auth Request (IP) to FDMS.");
    EXPECT_EQ(TrafficLineText(NoticeKind::Received, 22), "Auth Response Received (IP) from FDMS.");
    EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace vendrix
