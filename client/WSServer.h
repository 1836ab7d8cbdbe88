#pragma once
#include <sys/socket.h>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>

#include "log/ServerLog.h"
#include "platform/Event.h"
#include "platform/ListeningSocket.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

class WSSession;

// Waits of the listener. The defaults are the production values; tests shorten them.
struct WSServerTimings {
    std::uint32_t stop_wait_ms = 5000;          // how long Stop waits for the accept thread
    std::uint32_t limit_one_recheck_ms = 1000;  // limit 1 reached: pause before deciding again
    std::uint32_t socket_timeout_ms = 30000;    // receive and send time-out of every session socket
};

// TCP listener for point-of-sale clients: listens on all IPv4 addresses, accepts on its own
// thread and runs every connection on a thread of its own, which asks the derived class for a
// session object (CreateSession), runs it to the end and hands it back (DestroySession).
//
// Threads:
// - Listen/Start/StartAcceptThread/StopAcceptThread/SetConnectionLimit/SetTimings/SetGoingOffLine
//   and destruction belong to one control thread (the UI thread in the server).
// - CreateSession and DestroySession are called on the connection threads, concurrently.
// - SessionCount, ConnectionLimit, IsGoingOffLine and BoundPort may be read by any thread.
//
// Lock: `sessions_mutex_` guards the session list, the session count and the count of live
// connection threads. The count is also readable without the lock (a snapshot).
//
// Lifetime: a derived class MUST call StopAndWaitForSessions() at the start of its destructor,
// because connection threads call its virtual operations until they end. The base destructor
// repeats it (a no-op by then) and closes the listening socket.
class WSServer {
public:
    static constexpr int kDefaultConnectionLimit = 20;
    static constexpr int kMaxConnectionLimit = 32000;
    // The system's maximum: with a backlog of 5 a burst of lanes overflows the accept queue, and
    // on Linux such a lane sees its connect succeed but is never accepted or answered.
    static constexpr int kBacklog = SOMAXCONN;
    // Connection threads allowed beyond the limit, to give over-limit lanes their refusal. A
    // connection that finds them all busy is closed at once by the accept thread, so a flood
    // of connections that never log in holds neither a thread nor a descriptor.
    static constexpr int kRefusalThreads = 16;

    explicit WSServer(ServerLog& log);  // `log` must outlive the server
    virtual ~WSServer();
    WSServer(const WSServer&) = delete;
    WSServer& operator=(const WSServer&) = delete;

    // Listens on all IPv4 addresses on `port` (0: any free port, see BoundPort). 0 on success;
    // 2 the socket could not be created, 3 bind failed (port in use), 4 listen failed. (1 is
    // kept for a failed network start-up, which cannot happen here.) LastSocketError() has
    // the errno. Not while an accept thread runs.
    int Listen(int port);

    // 1 when an accept thread already runs or cannot be started, 0 once it runs.
    int StartAcceptThread();

    // Listen, then StartAcceptThread: the first non-zero result, or 0.
    int Start(int port = 9000);

    // Wakes the accept thread through a loop-back connection and waits for it to end. 0 when
    // no thread was running or it ended in time; 1 when it had to be forced out.
    int StopAcceptThread();

    // 1..32000: stores it and returns it; anything else returns -1 and keeps the old limit.
    int SetConnectionLimit(int limit);
    int ConnectionLimit() const { return connection_limit_.load(); }

    // Sessions past registration and before unregistration (a snapshot).
    int SessionCount() const { return session_count_.load(); }

    // The port actually listened on, -1 until Listen succeeded.
    int BoundPort() const { return listener_.BoundPort(); }
    int LastSocketError() const { return listener_.LastError(); }

    bool IsAcceptThreadRunning() const { return running_.load(); }

    // Read by sessions, which then tell their clients the server is going off line.
    void SetGoingOffLine() { going_off_line_.store(true); }
    bool IsGoingOffLine() const { return going_off_line_.load(); }

    // Call before Start.
    void SetTimings(const WSServerTimings& timings) { timings_ = timings; }
    const WSServerTimings& Timings() const { return timings_; }

    ServerLog& Logger() const { return log_; }

protected:
    // A new session for one connection, or null to close it without a word. Connection thread.
    virtual std::unique_ptr<WSSession> CreateSession() = 0;
    // Takes back a session created above, after it has run and been unregistered.
    virtual void DestroySession(std::unique_ptr<WSSession> session) = 0;

    // Sets the going-off-line flag, stops the accept thread and waits until every connection
    // thread has finished (including DestroySession). Derived destructors call it first.
    void StopAndWaitForSessions() EXCLUDES(sessions_mutex_);

    // Wakes a blocked accept by connecting to the bound port on 127.0.0.1 and closing at once.
    virtual void WakeAcceptThread();

    // The pause before the over-limit decision is taken again with a limit of 1.
    virtual void PauseBeforeRecheck(std::uint32_t ms);

private:
    struct AcceptedConnection;
    struct SessionEntry {
        WSSession* session;
        std::thread::id thread_id;
        int socket_fd;
    };

    void AcceptLoop();
    bool DecideOverLimit();
    bool RoomForThread() EXCLUDES(sessions_mutex_);
    void StartSessionThread(std::unique_ptr<AcceptedConnection> connection) EXCLUDES(sessions_mutex_);
    void SessionThread(AcceptedConnection* raw_connection);
    void RegisterSession(WSSession* session, int socket_fd) EXCLUDES(sessions_mutex_);
    void UnregisterSession() EXCLUDES(sessions_mutex_);
    void ConnectionThreadEnded() EXCLUDES(sessions_mutex_);

    ServerLog& log_;
    ListeningSocket listener_;
    std::thread accept_thread_;
    Event accept_ended_{Event::Mode::Manual};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<int> connection_limit_{kDefaultConnectionLimit};
    std::atomic<int> session_count_{0};
    std::atomic<bool> going_off_line_{false};
    WSServerTimings timings_;
    bool shedding_ = false;  // accept thread only: connections are being closed at once

    Mutex sessions_mutex_;  // also held for session_count_ changes
    CondVar threads_done_;
    std::list<SessionEntry> sessions_ GUARDED_BY(sessions_mutex_);  // newest first
    int live_threads_ GUARDED_BY(sessions_mutex_) = 0;  // connection threads started and not yet finished
};

}  // namespace vendrix
