/*
 * Runs a scripted TLS server on one loopback port. The constructor builds a server context with
 * the good test certificate, binds a listener on a port the kernel picks, and starts one thread
 * that serves the configured number of connections one after another. Serve accepts, handshakes,
 * optionally reads the request head, then hands the connection to the test's answer callback until
 * it returns. The destructor shuts the listener down so a pending accept returns, joins the
 * thread, then frees the context.
 */
#include "RawTlsHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "support/TestCertificates.h"

namespace vendrix::testing {

RawTlsHost::RawTlsHost(Answer answer, Options options) : answer_(std::move(answer)), options_(options) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const auto& cert = TestCertificates::Get().good;
    SSL_CTX_use_certificate(ctx_, cert.certificate.get());
    SSL_CTX_use_PrivateKey(ctx_, cert.key.get());
    // With no tickets issued, a client has nothing to resume from this host.
    if (!options_.tickets) SSL_CTX_set_num_tickets(ctx_, 0);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        for (int i = 0; i < options_.connections; ++i) Serve();
    });
}

RawTlsHost::~RawTlsHost() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
}

bool RawTlsHost::Write(SSL* ssl, const std::string& text) {
    if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) return false;
    // Only writes that succeeded are counted in BytesWritten.
    written_ += static_cast<long long>(text.size());
    return true;
}

void RawTlsHost::Serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        // Reads until the blank line ending the head, or until a read fails; the text read is not
        // otherwise used.
        while (options_.read_request_head && request.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        answer_(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    // Drops any errors this connection left on the thread's OpenSSL error queue before the next
    // accept.
    ERR_clear_error();
}

}  // namespace vendrix::testing
