/*
 * Tests one session at a time against a real client socket. SessionHarness runs a test-supplied
 * body as the server's session and lets the session thread and the test thread take turns through
 * two auto-reset events. The body writes what it observes with Record, and the test compares the
 * full list at the end. The tests cover peer details, sending, timed receives, draining, line
 * reads and the alive check.
 */
#include "client/WSSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/ListenerTestSupport.h"
#include "platform/Event.h"

namespace vendrix {
namespace {

using test::Connect;
using test::FuncServer;
using test::ReadUntilClose;
using test::SendAll;
using test::TestLog;
using test::WaitFor;

// Runs one session body against one real client connection. The body and the test step each
// other along with two events.
class SessionHarness {
public:
    // The body gets the harness as well as the session, so it can signal the test and record
    // results from the session thread.
    explicit SessionHarness(std::function<void(WSSession&, SessionHarness&)> body)
        : server_(log_.Log(), [this, body](WSSession& s) { body(s, *this); }) {}

    bool Start() {
        if (server_.Start(0) != 0) return false;
        client = Connect(server_);
        return client.Valid();
    }

    // Test side: let the session go on, then wait for it to reach its next step.
    bool Step() {
        // Auto events wake one waiter and reset, so each Step lets the session take exactly one
        // step.
        to_session_.Set();
        return to_test_.Wait(3000);
    }
    bool WaitSession() { return to_test_.Wait(3000); }
    // Session side.
    void Reached() { to_test_.Set(); }
    bool WaitTest() { return to_session_.Wait(3000); }

    // Record and Results lock because the body runs on a server thread while the test thread
    // reads.
    void Record(std::string what) {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(what));
    }
    std::vector<std::string> Results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    FuncServer& Server() { return server_; }

    Socket client;

private:
    TestLog log_;
    Event to_session_{Event::Mode::Auto};
    Event to_test_{Event::Mode::Auto};
    std::mutex mutex_;
    std::vector<std::string> results_;
    // Declared last, so it is built after the log and events its body uses and destroyed before
    // them.
    FuncServer server_;
};

TEST(WSSessionTest, SessionKnowsItsPeerAndSendsWholeTexts) {
    std::string peer;
    int handle = -1;
    int listening = -1;
    int sent = 0;
    SessionHarness h([&](WSSession& s, SessionHarness& hh) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &s.PeerAddress().sin_addr, text, sizeof text);
        peer = text;
        handle = s.SocketHandle();
        listening = s.ListeningSocketHandle();
        // The literal is split so the digits after the hex escape are not read into it; the text
        // is 12 bytes with control bytes, and SendText returns the count sent.
        sent = s.SendText(std::string("\x1C" "000\x02payload\x03", 12));
        hh.Reached();
    });
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitSession());
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_GE(handle, 0);
    EXPECT_GE(listening, 0);
    // The session's socket is the accepted connection, separate from the listening socket.
    EXPECT_NE(handle, listening);
    EXPECT_EQ(sent, 12);
    EXPECT_EQ(ReadUntilClose(h.client), std::string("\x1C" "000\x02payload\x03", 12));
}

TEST(WSSessionTest, TimedReceiveReturnsZeroWhenNothingComesAndDataWhenItDoes) {
    SessionHarness h([](WSSession& s, SessionHarness& hh) {
        char buf[64];
        // With nothing sent, the 20 ms timed receive returns 0.
        hh.Record(std::to_string(s.ReceiveWithin(buf, sizeof buf, 20)));  // nothing sent yet
        hh.Reached();
        hh.WaitTest();
        const int n = s.Receive(buf, sizeof buf, 1);  // already waiting: no delay
        hh.Record(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::to_string(n));
        hh.Reached();
        hh.WaitTest();
        // After the peer's orderly close, Receive returns 0, the same value as a timeout.
        hh.Record(std::to_string(s.Receive(buf, sizeof buf, 1)));  // peer closed: end of stream
        hh.Reached();
    });
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitSession());
    ASSERT_TRUE(SendAll(h.client, "abc"));
    ASSERT_TRUE(h.Step());
    h.client.ShutdownAndClose();
    ASSERT_TRUE(h.Step());
    EXPECT_EQ(h.Results(), (std::vector<std::string>{"0", "abc", "0"}));
}

TEST(WSSessionTest, DrainDiscardsWhatIsWaitingAndLaterBytesStillArrive) {
    SessionHarness h([](WSSession& s, SessionHarness& hh) {
        hh.WaitTest();
        // Drain discards the bulk that has already arrived; the 20 ms receive after it finds
        // nothing left.
        s.Drain();
        char buf[64];
        hh.Record(std::to_string(s.ReceiveWithin(buf, sizeof buf, 20)));
        hh.Reached();
        hh.WaitTest();
        // Bytes sent after the drain are still delivered.
        const int n = s.ReceiveWithin(buf, sizeof buf, 2000);
        hh.Record(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::to_string(n));
        hh.Reached();
    });
    ASSERT_TRUE(h.Start());
    const std::string bulk(3000, 'Z');  // more than one drain chunk
    ASSERT_TRUE(SendAll(h.client, bulk));
    ASSERT_TRUE(h.Step());
    ASSERT_TRUE(SendAll(h.client, "tail"));
    ASSERT_TRUE(h.Step());
    EXPECT_EQ(h.Results(), (std::vector<std::string>{"0", "tail"}));
}

TEST(WSSessionTest, ReceiveLineStopsAtTheLineEndAndLeavesTheRest) {
    SessionHarness h([](WSSession& s, SessionHarness& hh) {
        char buf[100];
        int n = s.ReceiveLine(buf, 99);
        hh.Record(std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0)));
        n = s.ReceiveWithin(buf, sizeof buf, 2000);
        hh.Record(std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0)));
        // A line longer than the limit is cut at the limit.
        n = s.ReceiveLine(buf, 10);
        hh.Record(std::string(buf, static_cast<std::size_t>(n > 0 ? n : 0)));
        hh.Reached();
    });
    ASSERT_TRUE(h.Start());
    // A lone CR does not end a line; the CR whose LF arrives in a later segment does, and the line
    // keeps its CR LF. The pause makes a separate segment likely.
    ASSERT_TRUE(SendAll(h.client, "ab\rc\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(SendAll(h.client, "\nnext"));
    // Waiting for two results keeps "next" from being merged with the long line that follows.
    ASSERT_TRUE(WaitFor([&] { return h.Results().size() >= 2; }));
    ASSERT_TRUE(SendAll(h.client, "0123456789ABCDEF\r\n"));
    ASSERT_TRUE(h.WaitSession());
    // The cut line has exactly 10 characters; the rest of it stays unread.
    EXPECT_EQ(h.Results(), (std::vector<std::string>{"ab\rc\r\n", "next", "0123456789"}));
}

TEST(WSSessionTest, AliveCheckFollowsThePeer) {
    enum class PeerAction { SendData, CloseOrderly, Reset };
    struct Case {
        PeerAction action;
        bool alive_after;
    };
    const std::vector<Case> cases = {
        {PeerAction::SendData, true},
        {PeerAction::CloseOrderly, false},
        {PeerAction::Reset, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.action));
        SessionHarness h([](WSSession& s, SessionHarness& hh) {
            // A freshly accepted connection is alive.
            hh.Record(s.IsAlive() ? "alive" : "gone");
            hh.Reached();
            hh.WaitTest();
            // The peer's action may need a moment to reach this side.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            hh.Record(s.IsAlive() ? "alive" : "gone");
            hh.Record(s.IsAlive() ? "alive" : "gone");  // asking again changes nothing
            hh.Reached();
        });
        ASSERT_TRUE(h.Start());
        ASSERT_TRUE(h.WaitSession());
        switch (c.action) {
            case PeerAction::SendData:
                ASSERT_TRUE(SendAll(h.client, "pending"));
                break;
            case PeerAction::CloseOrderly:
                h.client.ShutdownAndClose();
                break;
            case PeerAction::Reset:
                h.client.AbortiveClose();
                break;
        }
        ASSERT_TRUE(h.Step());
        const std::string after = c.alive_after ? "alive" : "gone";
        EXPECT_EQ(h.Results(), (std::vector<std::string>{"alive", after, after}));
    }
}

}  // namespace
}  // namespace vendrix
