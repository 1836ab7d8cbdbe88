/*
 * Runs a loopback HTTPS peer for tests and builds reply bodies in the service's XML envelope. A
 * single self-signed P-256 certificate and server SSL_CTX are built once and shared by every
 * instance. The constructor listens on a kernel-chosen loopback port and starts an accept thread,
 * which polls and starts one worker thread per connection. Each worker reads HTTP requests into
 * DwRequest, records them through Answer, gets a DwReply from the handler and writes the HTTP
 * response. mutex_ guards the handler, the recorded requests, the open descriptors and the worker
 * list. The destructor stops accepting first, then shuts down the open sockets and joins the
 * workers.
 */
#include "DatawireTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <openssl/ec.h>
#include <openssl/pem.h>

#include "host/DatawireMessages.h"
#include "platform/TlsHandles.h"

namespace vendrix::test {
namespace {

// cert_file stays empty when the temporary file cannot be created; ctx is used by every connection
// of every server.
struct ServerTls {
    SslCtxPtr ctx;
    std::string cert_file;
};

// One key and certificate for every server of the test run.
ServerTls& Tls() {
    // A function-local static initialised by a lambda, so the key and certificate are generated
    // once, on the first call, even when several threads call Tls().
    static ServerTls tls = [] {
        ServerTls t;
        EvpPkeyPtr key(EVP_EC_gen("P-256"));
        X509Ptr cert(X509_new());
        // Version value 2 means X.509 v3, which is needed to carry the extensions added below.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
        // Valid from one hour before now to 24 hours after, so a small clock difference between
        // client and server does not make it not-yet-valid.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                   -1, -1, 0);
        // Issuer equals subject, so the certificate is self-signed.
        X509_set_issuer_name(cert.get(), name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        // The certificate is both issuer and subject of itself in the extension context.
        X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                  std::pair{NID_ext_key_usage, "serverAuth"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert.get(), ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes after every extension is added, because the signature covers them.
        X509_sign(cert.get(), key.get(), EVP_sha256());

        t.ctx.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(t.ctx.get(), cert.get());
        SSL_CTX_use_PrivateKey(t.ctx.get(), key.get());

        // mkstemp rewrites the XXXXXX in place, so path must be a writable array; it then names
        // the created file.
        char path[] = "/tmp/vendrix-dwtest-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            FILE* f = fdopen(fd, "w");
            PEM_write_X509(f, cert.get());
            std::fclose(f);
            t.cert_file = path;
        }
        return t;
    }();
    return tls;
}

// Scans the CRLF-separated lines and matches the name case-insensitively, only when a ':' follows
// it directly. It skips the spaces after the colon and returns the rest; if nothing matches it
// returns an empty string. Example: the line "content-length: 12" with name "Content-Length" gives
// "12". The size check keeps line[name.size()] in range.
std::string HeaderValue(const std::string& head, const std::string& name) {
    std::size_t pos = 0;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(pos, end - pos);
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        // When no CRLF remains, end is head.size(), so pos passes the end and the loop stops.
        pos = end + 2;
    }
    return std::string();
}

// Only 200 and 500 get their own reason phrase; every other status is sent as "Error".
const char* Reason(int status) { return status == 200 ? "OK" : status == 500 ? "Internal Server Error" : "Error"; }

}  // namespace

// Wraps inner between a fixed RespClientID block and a Status element carrying status_code, inside
// a Version 3 Response element.
std::string DwEnvelope(const std::string& status_code, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Response Version=\"3\">\r\n"
           "<RespClientID><DID>00011122233344455566</DID><ClientRef>x</ClientRef></RespClientID>\r\n"
           "<Status StatusCode=\"" +
           status_code + "\"></Status>\r\n" + inner + "</Response>\r\n";
}

// The SessionContext element appears only when session_context is non-empty. The payload goes
// through PayloadEscape, and the envelope status is always "OK", so failures are signalled through
// return_code.
std::string DwPayloadBody(const std::string& payload, const std::string& return_code,
                          const std::string& session_context) {
    std::string inner = "<TransactionResponse>\r\n";
    if (!session_context.empty()) inner += "<SessionContext>" + session_context + "</SessionContext>\r\n";
    inner += "<ReturnCode>" + return_code + "</ReturnCode>\r\n<Payload>" + PayloadEscape(payload) +
             "</Payload>\r\n</TransactionResponse>\r\n";
    return DwEnvelope("OK", inner);
}

// A ping reply whose TransactionTimeMs is transaction_ms, under a fixed ServiceID.
std::string DwPingBody(int transaction_ms) {
    return DwEnvelope("OK", "<PingResponse><ServiceCost><ServiceID>104</ServiceID><TransactionTimeMs>" +
                                std::to_string(transaction_ms) +
                                "</TransactionTimeMs></ServiceCost></PingResponse>\r\n");
}

// One URL element per entry, in the given order; an empty vector gives an empty ServiceProvider.
std::string DwDiscoveryBody(const std::vector<std::string>& urls) {
    std::string inner = "<ServiceDiscoveryResponse><ServiceProvider>\r\n";
    for (const auto& u : urls) inner += "<URL>" + u + "</URL>\r\n";
    inner += "</ServiceProvider></ServiceDiscoveryResponse>\r\n";
    return DwEnvelope("OK", inner);
}

// Binding to port 0 makes the kernel pick a free loopback port. It is read back with getsockname
// and the socket is closed without listening, so connections to the returned address are refused.
std::string DeadHostText() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::string DatawireTestServer::CertificateFile() { return Tls().cert_file; }

DatawireTestServer::DatawireTestServer(Handler handler) : handler_(std::move(handler)) {
    // The library writes to the socket with write(); a client that already hung up must not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Builds the shared certificate and context before the acceptor thread can start any
    // handshake.
    Tls();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left 0 so the kernel chooses it; getsockname reads it back into port_ before the
    // acceptor starts, so Port() and HostText() are valid as soon as construction ends.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    // Started last, because AcceptLoop uses listen_fd_ and reads stop_.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

DatawireTestServer::~DatawireTestServer() {
    stop_ = true;
    // The acceptor is joined before workers_ is swapped out, so no new worker can be added after
    // the swap.
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // shutdown makes any worker blocked in SSL_read return at once instead of waiting out the
        // 5-second receive timeout; each worker closes its own descriptor.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        // Workers are joined outside the lock because Serve takes mutex_ at its end; joining while
        // holding it would block forever.
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

// Returns a copy, so callers can inspect it while workers keep appending.
std::vector<DwRequest> DatawireTestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void DatawireTestServer::SetHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// The request is recorded before the handler runs. The handler is copied under the lock and called
// outside it, so it may call SetHandler or Requests itself; a SetHandler during a call applies
// from the next request.
DwReply DatawireTestServer::Answer(const DwRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    return handler(request);
}

void DatawireTestServer::AcceptLoop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A 20 ms poll timeout makes the loop recheck stop_ at least that often, even with no
        // connections arriving.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // With a 5-second receive timeout, an idle connection makes SSL_read fail, which ends that
        // worker.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Connections are numbered from 1 in accept order, and the count includes connections
        // still in their handshake.
        const int number = ++connections_;
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
        // The worker is added under the lock together with its descriptor, so the destructor sees
        // both.
        workers_.emplace_back([this, fd, number] { Serve(fd, number); });
    }
}

void DatawireTestServer::Serve(int fd, int number) {
    SslPtr ssl(SSL_new(Tls().ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake skips the request loop but still goes through the cleanup below.
    bool alive = SSL_accept(ssl.get()) == 1;
    // Kept across requests, so bytes of a following request that arrive with the current one are
    // not lost.
    std::string buffer;
    while (alive && !stop_) {
        // Collect one request: the head, then Content-Length bytes.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            char chunk[4096];
            const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0) {
                alive = false;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!alive) break;
        // The head keeps the last header's CRLF but not the blank line, so HeaderValue sees every
        // header as a complete line.
        const std::string head = buffer.substr(0, head_end + 2);
        // A missing or non-numeric Content-Length gives 0, meaning an empty body.
        const std::size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
        // Example: with the blank line found at head_end 100 and length 20, the buffer must hold
        // 124 bytes.
        while (buffer.size() < head_end + 4 + length) {
            char chunk[4096];
            const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
            if (n <= 0) {
                alive = false;
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        if (!alive) break;

        DwRequest request;
        request.raw = buffer.substr(0, head_end + 4 + length);
        // Removes exactly this request, leaving any bytes of the next one at the front.
        buffer.erase(0, request.raw.size());
        const std::string body = request.raw.substr(head_end + 4);
        request.method = head.substr(0, head.find(' '));
        request.host = HeaderValue(head, "Host");
        request.connection = number;
        request.client_ref = ElementText(body, "ClientRef");
        request.session_context = ElementText(body, "SessionContext");
        request.payload_raw = ElementText(body, "Payload");
        request.payload = PayloadUnescape(request.payload_raw);
        // A GET is always counted as discovery. For other methods the kind comes from an opening
        // tag preceded by a tab and followed by CRLF. The tab keeps "<Transaction>" from matching
        // inside "<SessionTransaction>". If several tags match, the last one in the list wins; if
        // none matches, kind stays empty.
        if (request.method == "GET") {
            request.kind = "Discovery";
        } else {
            for (const char* kind : {"Ping", "Transaction", "InitiateSession", "SessionTransaction", "TerminateSession"}) {
                if (body.find("\t<" + std::string(kind) + ">\r\n") != std::string::npos) request.kind = kind;
            }
        }

        const DwReply reply = Answer(request);
        // drop ends the connection without sending any response.
        if (reply.drop) break;
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
        text += "Content-Type: text/xml\r\n";
        if (reply.close) text += "Connection: close\r\n";
        // omit_content_length sends the body with no length header, leaving the client to find the
        // body's end another way.
        if (!reply.omit_content_length) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        text += "\r\n" + reply.body;
        // The whole response goes out in one SSL_write; a failed write ends the connection.
        if (SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) <= 0) break;
        if (reply.close) break;
    }
    // The TLS close notice is sent and the SSL object freed before the descriptor is closed.
    SSL_shutdown(ssl.get());
    ssl.reset();
    std::lock_guard lock(mutex_);
    // The descriptor is removed from open_fds_ under the lock before it is closed, so the
    // destructor only shuts down descriptors that are still open.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

}  // namespace vendrix::test
