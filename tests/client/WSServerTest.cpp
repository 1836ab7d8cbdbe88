/*
 * Tests the listening server end to end over real loopback sockets. Each test binds to a
 * system-chosen port, connects clients and checks what they receive, the live session count and
 * the log text. Some tests subclass the server and override its virtual hooks to stall or skip the
 * accept thread's wake-up, pause, or session creation, so that each branch can be reached on
 * purpose. Subclasses call StopAndWaitForSessions in their own destructors so that their overrides
 * are still the ones dispatched while the server stops.
 */
#include "client/WSServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "client/BasicWSServer.h"
#include "client/ListenerTestSupport.h"
#include "platform/Event.h"
#include "platform/ListeningSocket.h"

namespace vendrix {
namespace {

using test::Connect;
using test::FuncServer;
using test::MaxConnectionLine;
using test::ReadUntilClose;
using test::SendAll;
using test::TestLog;
using test::WaitFor;

// The exact texts a session sends on success and on refusal; ReadUntilClose collects everything up
// to the close, so a match also shows that nothing else was sent.
const std::string kWelcome = WSSession::kConnectSuccessfulText;
const std::string kRefusal = WSSession::kTooManyConnectionsText;

// A new server allows 20 sessions, has none, has no bound port (-1) and is not going off line.
TEST(WSServerTest, ConstructionDefaultsAndConnectionLimitRange) {
    TestLog log;
    BasicWSServer server(log.Log());
    EXPECT_EQ(server.ConnectionLimit(), 20);
    EXPECT_EQ(server.SessionCount(), 0);
    EXPECT_EQ(server.BoundPort(), -1);
    EXPECT_FALSE(server.IsGoingOffLine());

    struct Case {
        int requested;
        int result;
        int limit_after;
    };
    // Rejected requests return -1 and keep the limit; accepted ones from 1 to 32000 return the new
    // limit. The later {0, -1, 32000} case shows that a rejection keeps whatever limit was last
    // set, not the default of 20.
    const std::vector<Case> cases = {
        {0, -1, 20}, {32001, -1, 20}, {-3, -1, 20}, {1, 1, 1}, {32000, 32000, 32000}, {0, -1, 32000}, {200, 200, 200},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server.SetConnectionLimit(c.requested), c.result) << c.requested;
        EXPECT_EQ(server.ConnectionLimit(), c.limit_after) << c.requested;
    }
}

TEST(WSServerTest, StartReportsBindFailureAndRefusesASecondAcceptThread) {
    TestLog log;
    ListeningSocket other;
    // Port 0 lets the system pick a free port; keeping `other` open holds that port so the next
    // bind fails.
    ASSERT_EQ(other.Listen(0, 5), ListeningSocket::Status::Ok);

    BasicWSServer busy(log.Log());
    // Start returns 3 when the bind fails and starts no accept thread.
    EXPECT_EQ(busy.Start(other.BoundPort()), 3);
    EXPECT_FALSE(busy.IsAcceptThreadRunning());

    BasicWSServer server(log.Log());
    ASSERT_EQ(server.Start(0), 0);
    EXPECT_GT(server.BoundPort(), 0);
    EXPECT_TRUE(server.IsAcceptThreadRunning());
    // A second thread is refused with 1, by StartAcceptThread and by Start alike.
    EXPECT_EQ(server.StartAcceptThread(), 1);
    EXPECT_EQ(server.Start(0), 1);
}

TEST(WSServerTest, StopEndsAnIdleAcceptThreadAndItCanBeStartedAgain) {
    TestLog log;
    BasicWSServer server(log.Log());
    // Stopping when no thread runs, or stopping twice, still returns 0.
    EXPECT_EQ(server.StopAcceptThread(), 0);  // nothing running
    ASSERT_EQ(server.Start(0), 0);
    EXPECT_EQ(server.StopAcceptThread(), 0);
    EXPECT_FALSE(server.IsAcceptThreadRunning());
    EXPECT_EQ(server.StopAcceptThread(), 0);

    // The socket stays open after a stop, so the same listener can accept again.
    ASSERT_EQ(server.StartAcceptThread(), 0);
    Socket client = Connect(server);
    ASSERT_TRUE(SendAll(client, "hello\r\n"));
    // A session answers one complete line with the welcome and then closes.
    EXPECT_EQ(ReadUntilClose(client), kWelcome);
    EXPECT_EQ(server.StopAcceptThread(), 0);
}

// A listener whose loop-back wake-up never arrives.
class DeafServer : public BasicWSServer {
public:
    using BasicWSServer::BasicWSServer;
    // Stopping here, before the base destructor runs, keeps the empty WakeAcceptThread in effect
    // while the server shuts down.
    ~DeafServer() override { StopAndWaitForSessions(); }

protected:
    // With no wake-up the accept thread stays blocked, so a stop must force it out once
    // stop_wait_ms has passed.
    void WakeAcceptThread() override {}
};

TEST(WSServerTest, StopForcesTheAcceptThreadOutWhenTheWakeUpFails) {
    TestLog log;
    DeafServer server(log.Log());
    WSServerTimings timings;
    // A short wait keeps the forced stop quick; StopAcceptThread reports a forced stop with 1.
    timings.stop_wait_ms = 50;
    server.SetTimings(timings);
    ASSERT_EQ(server.Start(0), 0);
    EXPECT_EQ(server.StopAcceptThread(), 1);
    EXPECT_FALSE(server.IsAcceptThreadRunning());
    EXPECT_EQ(server.StopAcceptThread(), 0);
}

TEST(WSServerTest, BaseSessionsAnswerWithinTheLimitAndRefuseBeyondIt) {
    TestLog log;
    BasicWSServer server(log.Log());
    ASSERT_EQ(server.SetConnectionLimit(2), 2);
    ASSERT_EQ(server.Start(0), 0);

    // Two clients hold their sessions open by not sending anything yet.
    Socket first = Connect(server);
    // Waiting for the count before the next connect fixes which client fills which place within
    // the limit.
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 1; }));
    Socket second = Connect(server);
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 2; }));

    // The next connection is still accepted and served, by the refusal.
    Socket third = Connect(server);
    // The refused client must send something before it gets the refusal.
    ASSERT_TRUE(SendAll(third, "LOGIN"));
    EXPECT_EQ(ReadUntilClose(third), kRefusal);
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 2; }));

    // A line split over two segments is answered once it is complete; what follows is drained.
    ASSERT_TRUE(SendAll(first, "HEL"));
    // 0 from WaitReadable means no answer came within 30 ms, so half a line is not answered.
    EXPECT_EQ(first.WaitReadable(30), 0);
    // The line ends with this segment; the bytes after the CR LF are drained, not answered a
    // second time.
    ASSERT_TRUE(SendAll(first, "LO\r\nmore bytes"));
    EXPECT_EQ(ReadUntilClose(first), kWelcome);

    // A client that leaves without a word gets nothing.
    second.ShutdownAndClose();
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));

    const std::string text = log.Text();
    // One log line is written per decision; only the refused connection's line is built with true.
    EXPECT_NE(text.find(MaxConnectionLine(false, 0)), std::string::npos) << text;
    EXPECT_NE(text.find(MaxConnectionLine(false, 1)), std::string::npos) << text;
    EXPECT_NE(text.find(MaxConnectionLine(true, 2)), std::string::npos) << text;
}

TEST(WSServerTest, RefusedClientThatSendsNothingGetsNothing) {
    TestLog log;
    BasicWSServer server(log.Log());
    ASSERT_EQ(server.SetConnectionLimit(1), 1);
    WSServerTimings timings;
    // With a limit of 1 the server pauses before it rechecks a full limit; the pause defaults to
    // 1000 ms (see pause_ms below), and 1 ms keeps this test fast.
    timings.limit_one_recheck_ms = 1;
    server.SetTimings(timings);
    ASSERT_EQ(server.Start(0), 0);
    Socket holder = Connect(server);
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 1; }));
    Socket refused = Connect(server);
    refused.ShutdownAndClose();
    // The log line shows that the refusal was decided while the holder still held its place,
    // before the holder is allowed to finish.
    ASSERT_TRUE(WaitFor([&] { return log.Contains(MaxConnectionLine(true, 1)); }));
    ASSERT_TRUE(SendAll(holder, "x\r\n"));
    EXPECT_EQ(ReadUntilClose(holder), kWelcome);
    EXPECT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));
}

// Past the limit a few refusal threads wait for their clients' first words; a connection that
// finds them all busy is closed at once without a session, and the refusals resume as they end.
TEST(WSServerTest, ConnectionsPastTheRefusalThreadsAreClosedAtOnce) {
    TestLog log;
    // The body reads one line, so each session keeps its thread until its client speaks.
    FuncServer server(log.Log(), [](WSSession& s) {
        char line[100];
        s.ReceiveLine(line, 99);
    });
    ASSERT_EQ(server.SetConnectionLimit(2), 2);
    ASSERT_EQ(server.Start(0), 0);
    // Two sessions within the limit plus one for each refusal thread; every later connection finds
    // all of them busy.
    const int held = 2 + WSServer::kRefusalThreads;
    std::vector<Socket> idle;
    // The sessions within the limit first: which connection a thread serves as refused depends on
    // the order the threads start in, so the refused ones are made once the limit is full.
    for (int i = 0; i < 2; ++i) idle.push_back(Connect(server));
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 2; }));
    for (int i = 2; i < held; ++i) idle.push_back(Connect(server));
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == held; }));

    auto closed_at_once = [](const Socket& s) {
        char byte;
        // Readable within 2 s with Recv returning 0 means the server closed the connection without
        // sending anything.
        return s.WaitReadable(2000) == 1 && s.Recv(&byte, 1) == 0;
    };
    for (int i = 0; i < 3; ++i) {
        Socket shed = Connect(server);
        EXPECT_TRUE(closed_at_once(shed)) << i;
    }
    // Closed connections never got a session, so the creation count stays at `held`.
    EXPECT_EQ(server.created.load(), held);
    const std::string text = log.Text();
    const std::string shedding = "too many connections; closing new ones at once.";
    const std::size_t first = text.find(shedding);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from just past the first match shows the shedding line is logged once for
    // the whole burst of three.
    EXPECT_EQ(text.find(shedding, first + 1), std::string::npos) << "logged once per burst";

    // A refused client that speaks gets its refusal and frees its thread for the next one.
    ASSERT_TRUE(SendAll(idle.back(), "LOGIN"));
    EXPECT_EQ(ReadUntilClose(idle.back()), kRefusal);
    // The refused session's end frees a refusal thread, so the next connection is refused normally
    // instead of being closed.
    ASSERT_TRUE(WaitFor([&] { return server.destroyed.load() == 1; }));
    Socket next = Connect(server);
    ASSERT_TRUE(SendAll(next, "LOGIN"));
    EXPECT_EQ(ReadUntilClose(next), kRefusal);
}

// Stops inside the limit-of-1 pause until the test lets it go.
class PausingServer : public BasicWSServer {
public:
    using BasicWSServer::BasicWSServer;
    // Release is set first so a thread paused in PauseBeforeRecheck does not block the stop for up
    // to 5 s.
    ~PausingServer() override {
        release.Set();
        StopAndWaitForSessions();
    }

    Event pausing;
    Event release;
    std::atomic<int> pauses{0};
    std::atomic<std::uint32_t> pause_ms{0};

protected:
    // Records the requested pause and signals the test, then holds the accepting side until
    // release is set, so the test decides what happens during the pause.
    void PauseBeforeRecheck(std::uint32_t ms) override {
        pause_ms = ms;
        ++pauses;
        pausing.Set();
        release.Wait(5000);
    }
};

TEST(WSServerTest, LimitOfOneWaitsForAnEndingSessionBeforeDeciding) {
    struct Case {
        bool first_leaves_during_pause;
        std::string expected_answer;
        std::string expected_log;
    };
    const std::vector<Case> cases = {
        {true, kWelcome, MaxConnectionLine(false, 0)},
        {false, kRefusal, MaxConnectionLine(true, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_leaves_during_pause ? "first leaves" : "first stays");
        TestLog log;
        PausingServer server(log.Log());
        ASSERT_EQ(server.SetConnectionLimit(1), 1);
        ASSERT_EQ(server.Start(0), 0);

        Socket first = Connect(server);
        ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 1; }));
        // When there is room for the connection, no pause is taken.
        EXPECT_EQ(server.pauses.load(), 0);  // room for the first: decided at once

        Socket second = Connect(server);
        ASSERT_TRUE(server.pausing.Wait(3000));
        // The second connection finds the limit of 1 full and pauses for the default 1000 ms
        // before it rechecks.
        EXPECT_EQ(server.pause_ms.load(), 1000u);
        if (c.first_leaves_during_pause) {
            ASSERT_TRUE(SendAll(first, "bye\r\n"));
            EXPECT_EQ(ReadUntilClose(first), kWelcome);
            ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));
        }
        // After the release the recheck sees 0 sessions when the first client has left, so the
        // second is welcomed; otherwise it is refused.
        server.release.Set();

        ASSERT_TRUE(SendAll(second, "hello\r\n"));
        EXPECT_EQ(ReadUntilClose(second), c.expected_answer);
        EXPECT_TRUE(log.Contains(c.expected_log)) << log.Text();
        if (!c.first_leaves_during_pause) {
            ASSERT_TRUE(SendAll(first, "bye\r\n"));
            EXPECT_EQ(ReadUntilClose(first), kWelcome);
        }
        EXPECT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));
    }
}

TEST(WSServerTest, ManyClientsAtOnceAllEndAndTheCountReturnsToZero) {
    TestLog log;
    BasicWSServer server(log.Log());
    ASSERT_EQ(server.Start(0), 0);
    std::vector<std::thread> clients;
    std::atomic<int> welcomed{0};
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back([&] {
            Socket s = Connect(server);
            // Each client runs on its own thread, so the server handles 12 connections at once;
            // all must be welcomed.
            if (SendAll(s, "hi\r\n") && ReadUntilClose(s) == kWelcome) ++welcomed;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(welcomed.load(), 12);
    EXPECT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));
}

// Whether CreateSession returns null or throws, the client gets no bytes, no session is counted
// and DestroySession is never called.
TEST(WSServerTest, SessionThatIsNotCreatedClosesTheConnectionSilently) {
    struct NoSessionServer : WSServer {
        explicit NoSessionServer(ServerLog& l, bool t) : WSServer(l), throws(t) {}
        ~NoSessionServer() override { StopAndWaitForSessions(); }
        std::unique_ptr<WSSession> CreateSession() override {
            if (throws) throw std::runtime_error("no memory");
            return nullptr;
        }
        void DestroySession(std::unique_ptr<WSSession>) override { ++destroyed; }
        bool throws;
        std::atomic<int> destroyed{0};
    };
    for (bool throws : {false, true}) {
        TestLog log;
        NoSessionServer server(log.Log(), throws);
        ASSERT_EQ(server.Start(0), 0);
        Socket client = Connect(server);
        ASSERT_TRUE(SendAll(client, "hello\r\n"));
        EXPECT_EQ(ReadUntilClose(client), "");
        EXPECT_EQ(server.SessionCount(), 0);
        EXPECT_EQ(server.destroyed.load(), 0);
    }
}

TEST(WSServerTest, DestructionTellsSessionsToGoOffLineAndWaitsForThem) {
    TestLog log;
    Event saw_off_line;
    Event release;
    // The body spins until IsGoingOffLine turns true, then blocks until the test releases it,
    // keeping destruction waiting on a live session.
    auto server = std::make_unique<FuncServer>(log.Log(), [&](WSSession& session) {
        while (!session.Server()->IsGoingOffLine()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        saw_off_line.Set();
        release.Wait(5000);
        session.SendText("bye");
    });
    // The raw pointer stays usable for the count check; the server is destroyed only after that
    // check.
    FuncServer* raw = server.get();
    ASSERT_EQ(server->Start(0), 0);
    Socket client = Connect(*server);
    ASSERT_TRUE(WaitFor([&] { return raw->SessionCount() == 1; }));

    std::atomic<bool> destroyed{false};
    // Destruction blocks until sessions end, so it runs on another thread while the test watches.
    std::thread destroyer([&] {
        server.reset();
        destroyed = true;
    });
    ASSERT_TRUE(saw_off_line.Wait(3000));
    // The session is still held by release, so the destructor has not returned yet.
    EXPECT_FALSE(destroyed.load());  // still waiting for the session
    release.Set();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    // The session can still send after being told to go off line, and its text reaches the client.
    EXPECT_EQ(ReadUntilClose(client), "bye");
}

TEST(WSServerTest, SessionsGetTheConfiguredSocketTimeout) {
    TestLog log;
    BasicWSServer server(log.Log());
    WSServerTimings timings;
    // The time-out is applied to each session's socket; at 50 ms a silent client's session ends on
    // its own.
    timings.socket_timeout_ms = 50;
    server.SetTimings(timings);
    ASSERT_EQ(server.Start(0), 0);
    // A silent client: the session's line read gives up after the receive time-out.
    Socket client = Connect(server);
    ASSERT_TRUE(WaitFor([&] { return server.SessionCount() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));
    EXPECT_EQ(ReadUntilClose(client), "");
}

}  // namespace
}  // namespace vendrix
