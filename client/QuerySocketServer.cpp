/*
 * Runs the query socket. Start checks the path and directory, clears a stale socket file, binds
 * with mode 0660, records the file's identity and group, and starts the thread. Run polls the stop
 * descriptor, the listener and each client until Stop signals. Each client alternates between
 * reading one request (Serve, which calls the handler) and sending its NUL-terminated reply
 * (SendPending). CloseIdle prunes idle clients, and new ones must pass CheckPeer and the client
 * limit in Accept.
 */
#include "client/QuerySocketServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "log/ServerLog.h"
#include "platform/Required.h"

namespace vendrix {

// Run polls a client for POLLOUT while its reply is pending and for POLLIN otherwise, so each
// request is answered before the next one is read.
struct QuerySocketServer::Client {
    Client(int descriptor, Tick now) : fd(descriptor), since(now) {}
    FileDescriptor fd;
    std::string pending;  // the reply with its NUL, while it waits to be sent
    Tick since;           // connected or last complete request
};

namespace {

// The address is zeroed first, so sun_path stays NUL-terminated. An empty path is refused, and so
// is one of sizeof sun_path characters or more.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Examples: "q.sock" gives ".", "/q.sock" gives "/", and "/run/app/q.sock" gives "/run/app".
std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The peer's supplementary groups as they were at connect; empty when the system cannot say.
std::vector<gid_t> SupplementaryGroups(int fd) {
    // Starts with room for 32 groups, and on ERANGE retries with the size the system reported. Any
    // other failure, or a second ERANGE, gives an empty list.
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE) break;
        groups.resize(length / sizeof(gid_t) + 1);  // the length the system asked for
    }
    return {};
}

}  // namespace

QuerySocketServer::QuerySocketServer(QuerySocketSetup setup) : setup_(std::move(setup)) {
    Required(setup_.log, "QuerySocketSetup::log");
}

QuerySocketServer::~QuerySocketServer() {
    Stop();
}

ServerLog& QuerySocketServer::Log() const {
    return *setup_.log;
}

std::string QuerySocketServer::InstanceName(pid_t pid) {
    // The index is the digit: '0' gives J, '1' gives A, and so on up to '9', which gives I.
    // Example: pid 405 reversed is "504", giving "EJD_CorvaneAppDirectory". Characters that are
    // not digits are skipped.
    static const char kLetters[] = "JABCDEFGHI";
    std::string digits = std::to_string(static_cast<long long>(pid));
    std::string name;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it >= '0' && *it <= '9') name += kLetters[*it - '0'];
    }
    return name + "_CorvaneAppDirectory";
}

bool QuerySocketServer::IsInstanceName(const std::string& name) {
    static const std::string kSuffix = "_CorvaneAppDirectory";
    if (name.size() <= kSuffix.size() ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        return false;
    // There must be at least one character before the suffix, and every one must be from A to J.
    // So "ABX_CorvaneAppDirectory" and the bare suffix are both rejected.
    for (std::size_t i = 0; i < name.size() - kSuffix.size(); ++i) {
        if (name[i] < 'A' || name[i] > 'J') return false;
    }
    return true;
}

std::vector<std::string> QuerySocketServer::RemoveStaleSockets(const std::string& dir,
                                                               const std::string& keep) {
    std::vector<std::string> removed;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return removed;
    std::vector<std::string> paths;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string path = dir + "/" + entry->d_name;
        if (IsInstanceName(entry->d_name) && path != keep) paths.push_back(path);
    }
    ::closedir(listing);
    for (const std::string& path : paths) {
        struct stat st {};
        sockaddr_un address{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !MakeAddress(path, address)) continue;
        FileDescriptor probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Without a probe socket, stale and live files cannot be told apart, so all remaining
        // paths are left.
        if (!probe.Valid()) break;
        // Only ECONNREFUSED counts as nobody answering. A successful connect, EAGAIN or any other
        // error leaves the file in place.
        if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno == ECONNREFUSED && ::unlink(path.c_str()) == 0)
            removed.push_back(path);
    }
    return removed;
}

// Records the errno-style code and text for ErrorCode and ErrorText, and closes any listener. It
// returns false so callers can write return Fail(...).
bool QuerySocketServer::Fail(int code, const std::string& text) {
    error_code_ = code;
    error_text_ = text;
    listener_.reset();
    return false;
}

// Anyone who may write the directory could replace the socket file with one of their own.
bool QuerySocketServer::CheckDirectory() {
    const std::string dir = DirectoryOf(setup_.path);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Fail(errno, dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, dir + ": not a directory");
    if (st.st_mode & S_IWOTH)
        return Fail(EPERM, dir + ": writable by everyone; the query socket needs a private directory");
    return true;
}

// A socket file left by a dead process is removed; a live one (another server answers on it)
// or anything that is not a socket stays and fails the start.
bool QuerySocketServer::ClearStalePath() {
    struct stat st {};
    // lstat does not follow a symbolic link at the path, so such a link counts as "not a socket"
    // and fails the start.
    if (::lstat(setup_.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return Fail(errno, setup_.path + ": " + std::strerror(errno));
    }
    if (!S_ISSOCK(st.st_mode)) return Fail(EEXIST, setup_.path + ": exists and is not a socket");
    sockaddr_un address{};
    // The result is not checked here because Start has already refused any path MakeAddress cannot
    // hold.
    MakeAddress(setup_.path, address);
    FileDescriptor probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.Valid()) return Fail(errno, std::string("socket: ") + std::strerror(errno));
    // A full backlog (EAGAIN) is a live server too.
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno == EAGAIN)
        return Fail(EADDRINUSE, setup_.path + ": another server answers on this socket");
    // Any other connect error fails the start rather than deleting a file whose state is unknown.
    if (errno != ECONNREFUSED) return Fail(errno, setup_.path + ": " + std::strerror(errno));
    if (::unlink(setup_.path.c_str()) != 0 && errno != ENOENT)
        return Fail(errno, setup_.path + ": cannot remove the stale socket: " + std::strerror(errno));
    return true;
}

bool QuerySocketServer::Start() {
    if (Running()) return true;
    error_code_ = 0;
    error_text_.clear();
    sockaddr_un address{};
    // The length and handler are checked before the file system is touched. A start refused at
    // these checks, or by CheckDirectory or ClearStalePath, leaves the path's file in place.
    if (!MakeAddress(setup_.path, address))
        return Fail(ENAMETOOLONG, setup_.path + ": path too long for a socket");
    if (!setup_.handler) return Fail(EINVAL, "no request handler");
    if (!CheckDirectory() || !ClearStalePath()) return false;

    listener_.emplace(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_->Valid()) return Fail(errno, std::string("socket: ") + std::strerror(errno));
    if (::bind(listener_->Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Fail(errno, setup_.path + ": bind: " + std::strerror(errno));
    // The mode is set before listening, so no client can connect while the file still has the
    // umask's mode.
    struct stat st {};
    // The stat after chmod records the identity and group of the file just bound. On either
    // failure the file is unlinked so that nothing is left behind.
    if (::chmod(setup_.path.c_str(), 0660) != 0 || ::stat(setup_.path.c_str(), &st) != 0) {
        const int code = errno;
        ::unlink(setup_.path.c_str());
        return Fail(code, setup_.path + ": chmod: " + std::strerror(code));
    }
    file_dev_ = st.st_dev;
    file_ino_ = st.st_ino;
    file_gid_ = st.st_gid;
    if (::listen(listener_->Get(), SOMAXCONN) != 0) {
        const int code = errno;
        ::unlink(setup_.path.c_str());
        return Fail(code, setup_.path + ": listen: " + std::strerror(code));
    }
    // Cleared so that a notification from an earlier Stop cannot end the new thread at once.
    stop_.Clear();
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        ::unlink(setup_.path.c_str());
        return Fail(e.code().value(), std::string("thread: ") + e.what());
    }
    return true;
}

void QuerySocketServer::Stop() {
    // Returns at once when no thread runs, so a second call, or the destructor after a Stop, does
    // nothing.
    if (!thread_.joinable()) return;
    stop_.Notify();
    thread_.join();
    listener_.reset();
    // Only the file this server made: a later server may already have replaced it.
    struct stat st {};
    if (::lstat(setup_.path.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_)
        ::unlink(setup_.path.c_str());
}

void QuerySocketServer::Run() {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<pollfd> fds;
    for (;;) {
        // Run calls CloseIdle before every poll, and its result becomes the poll timeout. With no
        // clients it is -1, so poll waits without limit; otherwise it is at most idle_check_ms.
        const int wait_ms = CloseIdle(clients);
        client_count_.store(static_cast<int>(clients.size()));
        // Slot 0 is the stop descriptor, slot 1 is the listener, and slot 2 + i is clients[i].
        fds.assign(2 + clients.size(), pollfd{});
        fds[0] = {stop_.Fd(), POLLIN, 0};
        fds[1] = {listener_->Get(), POLLIN, 0};
        for (std::size_t i = 0; i < clients.size(); ++i) {
            fds[2 + i] = {clients[i]->fd.Get(),
                          static_cast<short>(clients[i]->pending.empty() ? POLLIN : POLLOUT), 0};
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            Log().Log("Query socket: poll failed: %s", std::strerror(errno));
            break;
        }
        // Any event on the stop descriptor ends the loop before clients are served or new ones
        // accepted.
        if (fds[0].revents != 0) break;

        // Clients first: fds[2 + i] belongs to clients[i] of this pass only.
        std::vector<std::unique_ptr<Client>> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = *clients[i];
            const short events = fds[2 + i].revents;
            bool keep = true;
            // An error ends the client. With a reply pending, only POLLOUT (send) or a hangup
            // matters. Otherwise readable data is served first, and a hangup with nothing to read
            // ends the client.
            if (events & (POLLERR | POLLNVAL)) {
                keep = false;
            } else if (!client.pending.empty()) {
                if (events & POLLOUT)
                    keep = SendPending(client);
                else if (events & POLLHUP)
                    keep = false;
            } else if (events & POLLIN) {
                keep = Serve(client);
            } else if (events & POLLHUP) {
                keep = false;
            }
            if (keep) kept.push_back(std::move(clients[i]));
        }
        clients.swap(kept);
        // Accept runs after the client pass, so a new client first gets a pollfd slot on the next
        // round.
        if (fds[1].revents & POLLIN) Accept(clients);
        client_count_.store(static_cast<int>(clients.size()));
    }
    clients.clear();
    client_count_.store(0);
}

int QuerySocketServer::CloseIdle(std::vector<std::unique_ptr<Client>>& clients) {
    if (clients.empty()) return -1;
    const Tick now = setup_.clock->Now();
    std::uint32_t next = setup_.idle_check_ms;
    std::vector<std::unique_ptr<Client>> kept;
    for (auto& client : clients) {
        const std::uint32_t elapsed = TickElapsed(client->since, now);
        if (elapsed > setup_.idle_ms) {
            Log().Log("Query socket: client closed after %u ms without a request.", elapsed);
            continue;
        }
        // The +1 makes the next wake-up fall past the limit. Example: with idle_ms 10000 and 9500
        // ms elapsed, the wait is 501 ms, so the client is at 10001 ms when next checked and is
        // closed.
        next = std::min(next, setup_.idle_ms - elapsed + 1);
        kept.push_back(std::move(client));
    }
    clients.swap(kept);
    return static_cast<int>(next);
}

bool QuerySocketServer::PeerAllowed(uid_t peer_uid, const std::vector<gid_t>& peer_groups, uid_t server_uid,
                                    gid_t file_gid) {
    if (peer_uid == server_uid || peer_uid == 0) return true;
    return std::find(peer_groups.begin(), peer_groups.end(), file_gid) != peer_groups.end();
}

// Logs the client's credentials; false when it may not ask.
bool QuerySocketServer::CheckPeer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        Log().Log("Query socket: client refused (credentials unknown: %s).", std::strerror(errno));
        return false;
    }
    Log().Log("Query socket: client connected (pid %ld, uid %lu, gid %lu).", static_cast<long>(peer.pid),
              static_cast<unsigned long>(peer.uid), static_cast<unsigned long>(peer.gid));
    std::vector<gid_t> groups = SupplementaryGroups(fd);
    // The primary group is added so it counts even when SupplementaryGroups returns nothing.
    groups.push_back(peer.gid);
    if (PeerAllowed(peer.uid, groups, ::geteuid(), file_gid_)) return true;
    Log().Log("Query socket: client of uid %lu refused: not this user, root or in the socket's group.",
              static_cast<unsigned long>(peer.uid));
    return false;
}

void QuerySocketServer::Accept(std::vector<std::unique_ptr<Client>>& clients) {
    const int fd = ::accept4(listener_->Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // These errors mean there is nothing to take, or the connection is already gone; the next
        // poll tries again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
        // Out of descriptors or the like: the connection stays queued, so pause instead of spinning.
        Log().Log("Query socket: accept failed: %s", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    // The Client is made first, so it owns the descriptor and closes it on each early return
    // below.
    auto client = std::make_unique<Client>(fd, setup_.clock->Now());
    if (!CheckPeer(fd)) return;
    // The limit is checked after the credentials, so every connecting peer is logged. A client
    // beyond max_clients is closed without a reply.
    if (static_cast<int>(clients.size()) >= setup_.max_clients) {
        Log().Log("Query socket: %d clients already; a new one is closed.", setup_.max_clients);
        return;
    }
    clients.push_back(std::move(client));
}

bool QuerySocketServer::Serve(Client& client) {
    char buffer[kMessageSize];
    ssize_t received;
    do {
        // MSG_TRUNC makes recv report the message's full length even when only kMessageSize bytes
        // fit. An over-long request is therefore seen, and it ends the client.
        received = ::recv(client.fd.Get(), buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // An empty message reads as the end of the connection, as it does on a message pipe.
    if (received == 0 || static_cast<std::size_t>(received) > sizeof buffer) return false;

    client.since = setup_.clock->Now();
    const std::size_t size = static_cast<std::size_t>(received);
    const void* nul = std::memchr(buffer, '\0', size);
    // The request ends at its first NUL, or at the end of the message when it has none.
    const std::string request(buffer, nul ? static_cast<const char*>(nul) - buffer : size);
    std::string reply;
    try {
        reply = setup_.handler(request);
    } catch (const std::exception& e) {
        Log().Log("Query socket: request failed: %s", e.what());
        reply.clear();
    }
    // The reply ends at its first NUL, as the client reads it, and fits one message.
    const auto end = reply.find('\0');
    if (end != std::string::npos) reply.erase(end);
    // Example: a 5000-character reply is cut to 4095, and the NUL makes the message 4096 bytes,
    // exactly kMessageSize.
    if (reply.size() > kMaxReplyLength) reply.resize(kMaxReplyLength);
    client.pending = std::move(reply);
    client.pending.push_back('\0');
    // The reply is tried at once. If the socket has no room, it stays pending and Run waits for
    // POLLOUT.
    return SendPending(client);
}

bool QuerySocketServer::SendPending(Client& client) {
    ssize_t sent;
    do {
        sent = ::send(client.fd.Get(), client.pending.data(), client.pending.size(),
                      MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;  // no room yet: wait for POLLOUT
    // A count short of the whole message ends the client; the rest is never sent as a second
    // message.
    if (static_cast<std::size_t>(sent) != client.pending.size()) return false;
    client.pending.clear();
    return true;
}

}  // namespace vendrix
