#include "client/WSServer.h"

#include <cerrno>
#include <chrono>

#include "client/WSSession.h"

namespace vendrix {

// Handed from the accept thread to the connection thread, which owns it (and so the accepted
// socket) until the connection is over.
struct WSServer::AcceptedConnection {
    Socket socket;
    int listening_fd = -1;
    sockaddr_in peer{};
    bool over_limit = false;
    WSServer* server = nullptr;
};

namespace {

constexpr std::uint32_t kResourcePauseMs = 100;
constexpr int kWakeConnectTimeoutMs = 1000;

enum class AcceptFailure { Retry, PauseAndRetry, Fatal };

// accept() also reports failures that belong to one pending connection (the client reset it
// before we took it, or a network error Linux passes on); those must not end the listener.
AcceptFailure ClassifyAcceptError(int err) {
    switch (err) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
        case EAGAIN:
            return AcceptFailure::Retry;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::PauseAndRetry;
        default:
            return AcceptFailure::Fatal;
    }
}

}  // namespace

WSServer::WSServer(ServerLog& log) : log_(log) {}

WSServer::~WSServer() {
    StopAndWaitForSessions();
    listener_.Close();
}

int WSServer::Listen(int port) {
    switch (listener_.Listen(port, kBacklog)) {
        case ListeningSocket::Status::Ok:
            return 0;
        case ListeningSocket::Status::SocketFailed:
            return 2;
        case ListeningSocket::Status::BindFailed:
            return 3;
        case ListeningSocket::Status::ListenFailed:
            return 4;
    }
    return 4;
}

int WSServer::StartAcceptThread() {
    if (running_.load()) return 1;
    if (accept_thread_.joinable()) accept_thread_.join();  // an earlier thread that ended by itself
    stop_requested_.store(false);
    accept_ended_.Reset();
    running_.store(true);  // before the thread exists, so that an immediate failure can clear it
    try {
        accept_thread_ = std::thread(&WSServer::AcceptLoop, this);
    } catch (...) {
        running_.store(false);
        return 1;
    }
    return 0;
}

int WSServer::Start(int port) {
    if (running_.load()) return 1;  // never pull the socket from under a running accept thread
    const int rc = Listen(port);
    if (rc != 0) return rc;
    return StartAcceptThread();
}

int WSServer::StopAcceptThread() {
    if (!running_.exchange(false)) {
        if (accept_thread_.joinable()) accept_thread_.join();  // ended by itself; reap it
        return 0;
    }
    stop_requested_.store(true);
    WakeAcceptThread();
    int rc = 0;
    if (!accept_ended_.Wait(timings_.stop_wait_ms)) {
        // The wake-up did not reach it. Shutting the listening socket down makes accept fail
        // at once, so the thread can be joined instead of being killed mid-way.
        listener_.Shutdown();
        rc = 1;
    }
    if (accept_thread_.joinable()) accept_thread_.join();
    return rc;
}

int WSServer::SetConnectionLimit(int limit) {
    if (limit <= 0 || limit > kMaxConnectionLimit) return -1;
    connection_limit_.store(limit);
    return limit;
}

void WSServer::StopAndWaitForSessions() {
    SetGoingOffLine();
    StopAcceptThread();
    MutexLock lock(sessions_mutex_);
    threads_done_.Wait(sessions_mutex_, [this]() REQUIRES(sessions_mutex_) { return live_threads_ == 0; });
}

void WSServer::WakeAcceptThread() {
    const int port = listener_.BoundPort();
    if (port < 0) return;
    Socket wake = Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(port), kWakeConnectTimeoutMs);
    wake.Close();
}

void WSServer::PauseBeforeRecheck(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void WSServer::AcceptLoop() {
    for (;;) {
        sockaddr_in peer{};
        Socket accepted = listener_.Accept(peer);
        const int err = errno;
        if (stop_requested_.load()) {
            accepted.ShutdownAndClose();
            break;
        }
        if (!accepted.Valid()) {
            const AcceptFailure kind = ClassifyAcceptError(err);
            if (kind == AcceptFailure::Retry) continue;
            if (kind == AcceptFailure::PauseAndRetry) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kResourcePauseMs));
                continue;
            }
            log_.Log(" WSServer::AcceptConnections accept failed with error %d; no longer accepting connections.",
                     err);
            break;
        }

        auto connection = std::make_unique<AcceptedConnection>();
        connection->socket = std::move(accepted);
        connection->listening_fd = listener_.Fd();
        connection->peer = peer;
        connection->server = this;
        connection->over_limit = DecideOverLimit();
        log_.Log(" WSServer::AcceptConnections Has Set Max Connection flag to %s with %d sockets prior to this "
                 "connection.",
                 connection->over_limit ? "TRUE " : "FALSE ", session_count_.load());
        if (!RoomForThread()) {
            if (!shedding_)
                log_.Log(" WSServer::AcceptConnections too many connections; closing new ones at once.");
            shedding_ = true;
            connection->socket.ShutdownAndClose();
            continue;
        }
        shedding_ = false;
        StartSessionThread(std::move(connection));
    }
    running_.store(false);
    stop_requested_.store(false);
    accept_ended_.Set();
}

// A snapshot: connections accepted in quick succession may all see the same count, because it
// rises only when their threads register.
bool WSServer::DecideOverLimit() {
    if (connection_limit_.load() > session_count_.load()) return false;
    if (connection_limit_.load() == 1) {
        // With a single slot, give a session that is just ending the chance to make room.
        PauseBeforeRecheck(timings_.limit_one_recheck_ms);
        return !(connection_limit_.load() > session_count_.load());
    }
    return true;
}

// Counts threads, not registered sessions: a thread counts from the moment it is started, so a
// burst of connections cannot slip past the bound before their sessions register.
bool WSServer::RoomForThread() {
    MutexLock lock(sessions_mutex_);
    return live_threads_ < connection_limit_.load() + kRefusalThreads;
}

void WSServer::StartSessionThread(std::unique_ptr<AcceptedConnection> connection) {
    {
        MutexLock lock(sessions_mutex_);
        ++live_threads_;
    }
    try {
        std::thread(&WSServer::SessionThread, this, connection.get()).detach();
        connection.release();  // now owned by the thread
    } catch (...) {
        connection->socket.ShutdownAndClose();
        connection.reset();
        ConnectionThreadEnded();
    }
}

void WSServer::SessionThread(AcceptedConnection* raw_connection) {
    std::unique_ptr<AcceptedConnection> connection(raw_connection);
    std::unique_ptr<WSSession> session;
    try {
        session = CreateSession();
    } catch (...) {
        session.reset();
    }
    if (session) {
        session->Attach(&connection->socket, connection->peer, connection->listening_fd, this);
        // Registered before it runs and unregistered before it is destroyed: the count and the
        // shutdown rely on that order.
        RegisterSession(session.get(), connection->socket.Fd());
        connection->socket.SetTimeouts(timings_.socket_timeout_ms, timings_.socket_timeout_ms);
        try {
            if (connection->over_limit)
                session->RunRefusedSession();
            else
                session->RunNormalSession();
        } catch (...) {
            log_.Log(" WSServer session ended by an unexpected error.");
        }
        UnregisterSession();
        try {
            DestroySession(std::move(session));
        } catch (...) {
        }
    }
    connection->socket.ShutdownAndClose();
    connection.reset();
    ConnectionThreadEnded();  // last touch of this object
}

void WSServer::RegisterSession(WSSession* session, int socket_fd) {
    MutexLock lock(sessions_mutex_);
    sessions_.push_front(SessionEntry{session, std::this_thread::get_id(), socket_fd});
    session_count_.fetch_add(1);
}

void WSServer::UnregisterSession() {
    MutexLock lock(sessions_mutex_);
    const auto me = std::this_thread::get_id();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->thread_id == me) {
            sessions_.erase(it);
            session_count_.fetch_sub(1);
            break;
        }
    }
}

void WSServer::ConnectionThreadEnded() {
    MutexLock lock(sessions_mutex_);
    if (--live_threads_ == 0) threads_done_.NotifyAll();  // under the lock: the waiter may destroy us
}

}  // namespace vendrix
