/*
 * Runs the simulator's HTTPS endpoint. Start loads the TLS identity, binds a listener and starts
 * AcceptLoop on its own thread; Stop tears all of it down. AcceptLoop applies the current outage
 * to each accepted socket, or else registers a Connection and runs Serve on a pooled or dedicated
 * thread. Serve parses HTTP requests off the TLS stream, hands each one to responder_, and carries
 * out the reply's delay, drop, hold, split, cut, close and outage settings. connections_ is
 * guarded by connections_mutex_, the outage state and held sockets by outage_mutex_, and the
 * record file by record_mutex_.
 */
#include "tools/hostsim/HostSimServer.h"
#include "tools/hostsim/TestCa.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/Text.h"

namespace vendrix::hostsim {
namespace {

// A head with no blank line within 64 KiB, or a Content-Length above 1 MiB, ends the connection.
constexpr std::size_t kMaxHead = 65536;
constexpr std::size_t kMaxBody = 1 << 20;

// Reports the oldest queued OpenSSL error and clears the rest of the thread's queue, so a later
// call does not see stale errors.
std::string LibraryError(const std::string& what) {
    unsigned long err = ERR_get_error();
    ERR_clear_error();
    if (err == 0) return what;
    char buffer[256];
    ERR_error_string_n(err, buffer, sizeof buffer);
    return what + ": " + buffer;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Parses the head (up to the blank line). False when it is not an HTTP request.
bool ParseHead(const std::string& head, HttpRequest& request) {
    // The request line needs two spaces; the method and path are kept, and the protocol version
    // after them is ignored.
    std::size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    std::size_t s1 = line.find(' ');
    std::size_t s2 = line.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
    if (s1 == std::string::npos || s2 == std::string::npos) return false;
    request.method = line.substr(0, s1);
    request.path = line.substr(s1 + 1, s2 - s1 - 1);
    std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string header = head.substr(pos, end - pos);
        std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
            // Names are lowercased so lookups such as "content-length" work for any spelling.
            // Lines without ':' are skipped, and a repeated name keeps its last value.
            request.headers[Lower(Trim(header.substr(0, colon), " \t", " \t\r"))] =
                Trim(header.substr(colon + 1), " \t", " \t\r");
        }
        pos = end + 2;
    }
    return true;
}

}  // namespace

HostSimServer::HostSimServer(HostSimOptions options)
    : options_(std::move(options)),
      responder_(ResponderSettings{options_.discovery_urls, options_.ping_ms, options_.required_did,
                                   options_.first_serial_code}) {
    responder_.SetRules(options_.rules);
}

HostSimServer::~HostSimServer() { Stop(); }

// port_ holds the bound port only after Start, which reads it back from the socket.
std::string HostSimServer::HostText() const { return options_.bind_address + ":" + std::to_string(port_); }
std::string HostSimServer::Url() const { return "https://" + HostText() + "/sd"; }

bool HostSimServer::LoadCredentials(std::string& error) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_) {
        error = LibraryError("TLS context creation failed");
        return false;
    }
    // TLS 1.2 is the lowest version accepted. AUTO_RETRY makes SSL_read and SSL_write retry
    // internally when non-application records arrive, instead of returning a want-read result.
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_AUTO_RETRY);
    bool ok;
    if (!options_.cert_pem.empty()) {
        ok = UsePemIdentity(ctx_.get(), options_.cert_pem, options_.key_pem);
    } else if (!options_.cert_file.empty()) {
        ok = SSL_CTX_use_certificate_chain_file(ctx_.get(), options_.cert_file.c_str()) == 1 &&
             SSL_CTX_use_PrivateKey_file(ctx_.get(), options_.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    } else {
        error = "no certificate given (--cert and --key)";
        return false;
    }
    if (!ok || SSL_CTX_check_private_key(ctx_.get()) != 1) {
        error = LibraryError("certificate or key could not be loaded");
        return false;
    }
    return true;
}

bool HostSimServer::Start(std::string& error) {
    if (!LoadCredentials(error)) return false;
    in_addr address{};
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &address) != 1) {
        error = "bad bind address " + options_.bind_address;
        return false;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = address;
    addr.sin_port = htons(options_.port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
        error = "cannot listen on " + options_.bind_address + ":" + std::to_string(options_.port) + ": " +
                std::strerror(errno);
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // With port 0 the system picks a free port; reading it back gives the value that HostText and
    // Url report.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // This is done after the port is known, so the default discovery URL points at this server.
    if (options_.discovery_urls.empty()) responder_.SetDiscoveryUrls({Url()});

    if (!options_.record_file.empty()) {
        MutexLock record_lock(record_mutex_);
        record_file_.reset(std::fopen(options_.record_file.c_str(), "a"));
        if (!record_file_) {
            error = "cannot open record file " + options_.record_file + ": " + std::strerror(errno);
            ::close(listen_fd_);
            listen_fd_ = -1;
            return false;
        }
        ::chmod(options_.record_file.c_str(), 0600);
        // The file has been restricted to owner read and write before any request is written, and
        // the sink is installed only when the file opened.
        responder_.SetRecordSink([this](const RecordedRequest& rec) { Record(rec); });
    }
    // Cleared before the thread starts, so a flag left by an earlier Stop does not end the new
    // loop at once.
    stop_.Reset();
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void HostSimServer::Stop() {
    stop_.Set();
    // Joining first means no connection can be added after the sockets below are shut.
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    {
        MutexLock lock(connections_mutex_);
        // Shutting the sockets makes blocked SSL_read and SSL_write calls in Serve return, so
        // those threads can finish.
        for (auto& c : connections_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    servers_.Stop();  // the connections it serves end with their sockets shut
    // With all=true, every Connection record is removed and every dedicated thread joined.
    ReapFinished(true);
    CloseSilent();
}

void HostSimServer::SetOutage(Outage outage, std::uint32_t ms) {
    {
        MutexLock lock(outage_mutex_);
        outage_ = outage;
        outage_ends_ = ms != 0;
        outage_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    // Ending an outage closes the sockets held by outage=silent, so those clients see their
    // connection go.
    if (outage == Outage::None) CloseSilent();
}

HostSimServer::Outage HostSimServer::CurrentOutage() {
    MutexLock lock(outage_mutex_);
    // Expiry is applied lazily here, at the next accept. Sockets held by an expired silent outage
    // stay open until SetOutage(None) or Stop.
    if (outage_ != Outage::None && outage_ends_ && std::chrono::steady_clock::now() >= outage_end_)
        outage_ = Outage::None;
    return outage_;
}

void HostSimServer::CloseSilent() {
    std::vector<int> fds;
    {
        MutexLock lock(outage_mutex_);
        fds.swap(silent_fds_);
    }
    for (const int fd : fds) ::close(fd);
}

void HostSimServer::ReapFinished(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        MutexLock lock(connections_mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The joins happen outside the lock because a finishing Serve takes connections_mutex_ to
    // close its socket. Pooled connections have no thread to join.
    for (auto& c : finished)
        if (c->thread.joinable()) c->thread.join();
}

void HostSimServer::AcceptLoop() {
    while (!stop_.IsSet()) {
        ReapFinished(false);
        pollfd pfd{listen_fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long Stop waits for the loop to see the flag, and lets
        // finished connections be reaped between accepts.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        const Outage outage = CurrentOutage();
        if (outage == Outage::Refuse) {
            ::close(fd);
            ++refused_;
            Note("outage=refuse connection closed");
            continue;
        }
        // Silent sockets are kept open and never read, so the client's handshake waits until
        // CloseSilent.
        if (outage == Outage::Silent) {
            {
                MutexLock lock(outage_mutex_);
                silent_fds_.push_back(fd);
            }
            ++silenced_;
            Note("outage=silent connection held without a TLS answer");
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        // The raw pointer stays valid for Serve because connections_ owns the Connection, and
        // ReapFinished(false) takes it only after Serve sets done.
        Connection* raw = connection.get();
        // The thread member is assigned while this lock is held, so ReapFinished cannot see the
        // entry before its thread is recorded.
        MutexLock lock(connections_mutex_);
        connections_.push_back(std::move(connection));
        // When servers_ does not take the job, the connection gets a dedicated thread that
        // ReapFinished later joins.
        if (!servers_.TryRun([this, raw] { Serve(raw); })) raw->thread = std::thread([this, raw] { Serve(raw); });
    }
}

void HostSimServer::Record(const RecordedRequest& rec) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    MutexLock lock(record_mutex_);
    if (!record_file_) return;
    // The answer is written only with record_answers set, without Printable, while the client
    // strings pass through Printable.
    const std::string answer = options_.record_answers ? " answer=" + rec.answer : std::string();
    std::fprintf(record_file_.get(), "[%s] request=%s clientref=%s did=%s session=%s %s%s\n", stamp,
                 rec.request.c_str(), Printable(rec.client_ref).c_str(), Printable(rec.did).c_str(),
                 Printable(rec.session_context).c_str(), rec.description.c_str(), answer.c_str());
    std::fflush(record_file_.get());
}

void HostSimServer::Note(const char* text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    MutexLock lock(record_mutex_);
    if (!record_file_) return;
    std::fprintf(record_file_.get(), "[%s] %s\n", stamp, text);
    std::fflush(record_file_.get());
}

void HostSimServer::Serve(Connection* connection) {
    // A client that goes away mid-answer must not take the process down with SIGPIPE.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    // pthread_sigmask changes only the calling thread's mask, so every serving thread sets it,
    // pooled ones included.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);

    const int fd = connection->fd;
    // Set only when the client or the rule asked to close, the one path that ends with a TLS
    // close_notify.
    bool orderly = false;
    SslPtr ssl(SSL_new(ctx_.get()));
    if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        std::string buffer;
        char chunk[16384];
        auto read_more = [&]() {
            int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        };
        for (;;) {
            std::size_t head_end;
            bool ok = true;
            // Reads until the blank line after the head. ok turns false when the buffer reaches
            // kMaxHead without one, or when the peer stops.
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos && (ok = buffer.size() < kMaxHead))
                if (!(ok = read_more())) break;
            if (!ok || head_end == std::string::npos) break;
            HttpRequest request;
            if (!ParseHead(buffer.substr(0, head_end), request)) break;
            std::size_t body_length = 0;
            auto cl = request.headers.find("content-length");
            if (cl != request.headers.end()) body_length = std::strtoul(cl->second.c_str(), nullptr, 10);
            if (body_length > kMaxBody) break;
            // The total covers the head, its four-byte blank line and the body.
            const std::size_t total = head_end + 4 + body_length;
            while (buffer.size() < total && (ok = read_more())) {
            }
            if (!ok) break;
            request.body = buffer.substr(head_end + 4, body_length);
            // Bytes past this request stay in the buffer for the next pass, so pipelined requests
            // are served in order.
            buffer.erase(0, total);

            HttpReply reply = responder_.Handle(request);
            // The outage starts before this reply is delayed or sent, so the matching request is
            // still answered while new connections are refused or held.
            if (!reply.outage.empty())
                SetOutage(reply.outage == "refuse" ? Outage::Refuse : Outage::Silent, reply.outage_ms);
            // Wait returns true when Stop is signalled during the delay, which ends the connection
            // without an answer.
            if (reply.delay_ms > 0 && stop_.Wait(reply.delay_ms)) break;
            if (reply.disposition == HttpReply::Disposition::Drop) break;
            if (reply.disposition == HttpReply::Disposition::NoAnswer) {
                // Hold the connection without answering until the client leaves or we stop.
                while (!stop_.IsSet()) {
                    pollfd pfd{fd, POLLIN, 0};
                    // The 20 ms timeout keeps the stop flag checked. Readable data is read and
                    // discarded, and a closed or failed read ends the hold.
                    if (::poll(&pfd, 1, 20) > 0 && SSL_read(ssl.get(), chunk, sizeof chunk) <= 0) break;
                }
                break;
            }
            // A cut at or beyond the answer length sends the whole answer normally. For example, a
            // 500-byte answer with cut=100 and split=40 goes out as writes of 40, 40 and 20 bytes
            // before the connection ends.
            const bool cut = reply.cut > 0 && reply.cut < reply.bytes.size();
            const std::size_t length = cut ? reply.cut : reply.bytes.size();
            const std::size_t step = reply.split > 0 ? reply.split : length;
            for (std::size_t pos = 0; ok && pos < length; pos += step) {
                std::size_t n = std::min(step, length - pos);
                ok = SSL_write(ssl.get(), reply.bytes.data() + pos, static_cast<int>(n)) == static_cast<int>(n);
            }
            if (!ok || cut) break;  // a cut answer ends with the connection, no TLS close
            auto conn = request.headers.find("connection");
            // Without either close request, the loop waits for the next request on the same
            // connection.
            if (reply.close || (conn != request.headers.end() && Lower(conn->second) == "close")) {
                orderly = true;
                break;
            }
        }
    }
    // Every other exit skips SSL_shutdown, so the client sees the TCP connection end without a TLS
    // close.
    if (ssl && orderly) SSL_shutdown(ssl.get());
    // Clears errors left in this thread's OpenSSL queue, so a pooled thread's next connection does
    // not see them.
    ERR_clear_error();
    ssl.reset();
    {
        // Closing under the lock keeps Stop's shutdown loop from reaching this descriptor number
        // after it has been closed and possibly reused.
        MutexLock lock(connections_mutex_);
        ::close(fd);
        connection->fd = -1;
    }
    // Set last, because ReapFinished may destroy the Connection as soon as it sees done.
    connection->done.store(true);
}

}  // namespace vendrix::hostsim
