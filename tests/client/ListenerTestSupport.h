/*
 * Helpers for listener tests. TestLog keeps a server log in its own temporary directory and reads
 * the main file back after a flush. WaitFor polls a condition until a deadline. Connect, SendAll
 * and ReadUntilClose drive a client Socket against a WSServer's bound port. MaxConnectionLine
 * builds the exact text the server logs for its connection limit. FuncServer gives each new
 * session a copy of the test's body and counts the sessions it creates and destroys.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "client/WSServer.h"
#include "client/WSSession.h"
#include "log/ServerLog.h"
#include "platform/Socket.h"
#include "support/TempDir.h"

namespace vendrix::test {

// A test's own log, read back after a flush.
class TestLog {
public:
    TestLog() : log_(dir_.path()) {}
    ServerLog& Log() { return log_; }
    std::string Text() {
        // Flush first so that entries still buffered in the log show up in the file read below.
        log_.Flush();
        std::ifstream in(log_.MainFileName(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool Contains(const std::string& fragment) { return Text().find(fragment) != std::string::npos; }

private:
    // Declared before log_, so the directory exists before the log is built in it.
    TempDir dir_;
    ServerLog log_;
};

// Polls `condition` every few milliseconds for up to `timeout_ms`.
inline bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        // The deadline is checked only after the condition fails, so the condition runs at least
        // once even with a timeout of 0.
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline Socket Connect(const WSServer& server) {
    return Socket::ConnectTcp4("127.0.0.1", static_cast<std::uint16_t>(server.BoundPort()), 2000);
}

inline bool SendAll(const Socket& s, const std::string& text) {
    // A partial send counts as failure. Nothing is retried.
    return s.Send(text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Everything the peer sends until it closes (or nothing arrives for `idle_ms`).
inline std::string ReadUntilClose(const Socket& s, int idle_ms = 3000) {
    std::string out;
    char buf[512];
    // The loop ends on any result other than 1 from WaitReadable, such as an idle timeout. It also
    // ends when Recv returns 0 or less.
    while (s.WaitReadable(idle_ms) == 1) {
        const ssize_t n = s.Recv(buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

inline std::string MaxConnectionLine(bool over, int count) {
    std::ostringstream line;
    // The flag text ends in a space and the next part starts with one, so two spaces appear.
    // MaxConnectionLine(true, 4) gives " WSServer::AcceptConnections Has Set Max Connection flag
    // to TRUE  with 4 sockets prior to this connection."
    line << " WSServer::AcceptConnections Has Set Max Connection flag to " << (over ? "TRUE " : "FALSE ") << " with "
         << count << " sockets prior to this connection.";
    return line.str();
}

// A session that runs a test-provided body for the normal case (the base refusal otherwise).
class FuncSession : public WSSession {
public:
    explicit FuncSession(std::function<void(WSSession&)> body) : body_(std::move(body)) {}
    void RunNormalSession() override {
        // With an empty body the session returns at once.
        if (body_) body_(*this);
    }

private:
    std::function<void(WSSession&)> body_;
};

// A listener whose sessions run `body`; counts created and destroyed sessions.
class FuncServer : public WSServer {
public:
    FuncServer(ServerLog& log, std::function<void(WSSession&)> body) : WSServer(log), body_(std::move(body)) {}
    // Stops here, not in the base destructor, so sessions end while body_ and the counters still
    // exist.
    ~FuncServer() override { StopAndWaitForSessions(); }

    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};

protected:
    std::unique_ptr<WSSession> CreateSession() override {
        ++created;
        // Each session gets its own copy of body_.
        return std::make_unique<FuncSession>(body_);
    }
    void DestroySession(std::unique_ptr<WSSession> session) override {
        // The session is destroyed before the count rises, so destroyed never runs ahead of
        // finished destructors.
        session.reset();
        ++destroyed;
    }

private:
    std::function<void(WSSession&)> body_;
};

}  // namespace vendrix::test
