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
#include "platform/Tick.h"
#include "platform/WakeupFd.h"

namespace vendrix {

class ServerLog;

// The answer to one request text (without its NUL); the reply text, without its NUL.
using QueryHandler = std::function<std::string(const std::string& request)>;

struct QuerySocketSetup {
    std::string path;          // the socket file; its directory must exist and not be world-writable
    QueryHandler handler;      // required
    ServerLog* log = nullptr;  // required
    int max_clients = 4;       // clients served at once; one more is closed at once
    std::uint32_t idle_ms = 10000;  // a client without a complete request for longer is closed
    // The clock of the idle limit, and the longest the thread waits before looking at it again
    // (tests move the clock by hand).
    const TickSource* clock = &MonotonicTicks::Instance();
    std::uint32_t idle_check_ms = 1000;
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
// anything else at the path alone. The credentials of every client are logged at connect and
// checked (PeerAllowed): a client of another user is closed with nothing sent, whatever the
// file's mode. At most max_clients are served at once, and one that sends no complete request
// for idle_ms is closed, so a stuck or hostile client cannot hold the socket.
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

    // A client may ask when it runs as the server's user or as root, or when one of its groups
    // (`peer_groups`, the primary one included) is the socket file's group.
    static bool PeerAllowed(uid_t peer_uid, const std::vector<gid_t>& peer_groups, uid_t server_uid,
                            gid_t file_gid);

private:
    struct Client;

    bool Fail(int code, const std::string& text);
    bool CheckDirectory();
    bool ClearStalePath();
    void Run();
    void Accept(std::vector<std::unique_ptr<Client>>& clients);
    bool CheckPeer(int fd);
    // Closes the clients past the idle limit; the wait until the next one is due, for poll.
    int CloseIdle(std::vector<std::unique_ptr<Client>>& clients);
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
    gid_t file_gid_ = 0;
    int error_code_ = 0;
    std::string error_text_;
    std::atomic<int> client_count_{0};
};

}  // namespace vendrix
