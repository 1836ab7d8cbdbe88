#pragma once
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/WakeupFd.h"

namespace vendrix {

class ServerLog;

// The answer to one request text (without its NUL); the reply text, without its NUL.
using QueryHandler = std::function<std::string(const std::string& request)>;

struct QuerySocketSetup {
    std::string path;          // the socket file; its directory must exist and not be world-writable
    QueryHandler handler;      // required
    ServerLog* log = nullptr;  // required
};

// The launcher-mode query socket: a Unix-domain SOCK_SEQPACKET socket (message boundaries kept),
// served by one thread that polls the listening socket and every client. Each message is one
// text with its closing NUL; every request gets exactly one reply of at most
// kMaxReplyLength characters plus the NUL. A client's error, disconnect or over-long request
// (more than kMessageSize bytes) ends that client only. A client is not read again until its
// reply has gone, so one that never reads its replies holds up no one else.
//
// The socket file has mode 0660 (the owner and the process's group). Start refuses a
// world-writable directory, replaces a stale socket file that nobody answers on, and leaves
// anything else at the path alone. The credentials of every client are logged at connect.
//
// Threads: Start, Stop and destruction belong to one owner thread; the handler runs on the
// socket's own thread; ClientCount may be read by any thread.
class QuerySocketServer {
public:
    static constexpr std::size_t kMessageSize = 4096;
    static constexpr std::size_t kMaxReplyLength = kMessageSize - 1;

    explicit QuerySocketServer(QuerySocketSetup setup);
    ~QuerySocketServer();  // Stop()
    QuerySocketServer(const QuerySocketServer&) = delete;
    QuerySocketServer& operator=(const QuerySocketServer&) = delete;

    // Makes the socket and starts the thread. False with ErrorCode (an errno value) and
    // ErrorText on failure; nothing is left open then.
    bool Start();
    // Ends the thread, closes every client and removes the socket file. Safe to call twice.
    void Stop();

    bool Running() const { return thread_.joinable(); }
    int ErrorCode() const { return error_code_; }
    const std::string& ErrorText() const { return error_text_; }
    const std::string& Path() const { return setup_.path; }
    int ClientCount() const { return client_count_.load(); }

    // The instance name of a process: its id in decimal, reversed, each digit a letter (1 to 9:
    // "A" to "I", 0: "J"), then "_CorvaneAppDirectory". 1230 gives "JCBA_CorvaneAppDirectory".
    static std::string InstanceName(pid_t pid);
    // True for a name InstanceName can give.
    static bool IsInstanceName(const std::string& name);
    // Removes the instance sockets in `dir` but `keep` that nobody answers on (left by servers
    // that were killed); the paths removed. Only for a directory where no other server starts.
    static std::vector<std::string> RemoveStaleSockets(const std::string& dir, const std::string& keep);

private:
    struct Client;

    bool Fail(int code, const std::string& text);
    bool CheckDirectory();
    bool ClearStalePath();
    void Run();
    void Accept(std::vector<std::unique_ptr<Client>>& clients);
    // Reads and answers one request; false when the client is to be ended.
    bool Serve(Client& client);
    // Sends the pending reply; false when the client is to be ended.
    bool SendPending(Client& client);
    ServerLog& Log() const;

    QuerySocketSetup setup_;
    std::optional<FileDescriptor> listener_;  // while the socket exists
    WakeupFd stop_;
    std::thread thread_;
    dev_t file_dev_ = 0;  // the socket file this server made, removed by Stop
    ino_t file_ino_ = 0;
    int error_code_ = 0;
    std::string error_text_;
    std::atomic<int> client_count_{0};
};

}  // namespace vendrix
