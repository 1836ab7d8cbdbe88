/*
 * Runs the client side of a TLS session over a socket the caller has already connected. Start
 * builds a context and a session that verify the server's certificate for the given host name or
 * IP address. It then repeats the handshake, polling between tries, until the handshake succeeds,
 * fails, is stopped or runs out of time. Receive and Send map the library's results onto
 * Socket-style counts: 0 at end of stream, -1 with errno. Each call that may write to the socket
 * runs under a SigpipeHold.
 */
#include "platform/TlsClientStream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "platform/Tick.h"

namespace vendrix {

namespace {

// The TLS library writes to the socket with plain write(), which raises SIGPIPE once the peer
// has gone; that must end the call with EPIPE, not the process. For the call's length the
// signal is held back on this thread, and one it raised is taken off before it is let through.
class SigpipeHold {
public:
    SigpipeHold() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        // A SIGPIPE that is already pending is not ours, so the destructor leaves it alone.
        already_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeHold() {
        sigset_t pending;
        sigemptyset(&pending);
        if (!already_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{};
            // A zero-length wait takes the SIGPIPE raised during the call off the queue, so
            // restoring the mask does not deliver it.
            sigtimedwait(&pipe_, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t pipe_{}, old_{};
    bool already_ = false;  // raised before: not ours to take
};

}  // namespace

namespace {

std::string LibraryError(const char* what) {
    // Takes the oldest queued library error for the message and clears the rest, so they do not
    // end up in a later call's message.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

bool IsIpAddress(const std::string& host) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

bool TlsClientStream::Start(int fd, const std::string& host, const std::string& ca_file, std::uint32_t timeout_ms,
                            const std::function<bool()>& stop, std::string& error) {
    // Drops any earlier session first, so Start may be called again on the same object.
    Close();
    ERR_clear_error();
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) {
        error = LibraryError("TLS context creation failed");
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // Partial writes let Send return a short count. The moving buffer lets a retry after EAGAIN
    // pass the same bytes from another address.
    SSL_CTX_set_mode(ctx_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) {
        error = LibraryError("the system trust store could not be loaded");
        ctx_.reset();
        return false;
    }
    if (!ca_file.empty() && SSL_CTX_load_verify_locations(ctx_.get(), ca_file.c_str(), nullptr) != 1) {
        error = LibraryError(("trust anchors in '" + ca_file + "' could not be loaded").c_str());
        ctx_.reset();
        return false;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    bool named = ssl_ != nullptr && SSL_set_fd(ssl_.get(), fd) == 1;
    // An IP address is matched against the certificate's address entries, and no server name is
    // sent for it.
    if (named && IsIpAddress(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) == 1;
    } else if (named) {
        SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl_.get(), host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) == 1;
    }
    if (!named) {
        error = LibraryError("TLS session set-up failed");
        Close();
        return false;
    }

    const Tick start = TickNow();
    for (;;) {
        int rc;
        {
            const SigpipeHold hold;
            rc = SSL_connect(ssl_.get());
        }
        if (rc == 1) return true;
        const int reason = SSL_get_error(ssl_.get(), rc);
        if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
            const long verify = SSL_get_verify_result(ssl_.get());
            error = verify != X509_V_OK
                        ? std::string("certificate refused: ") + X509_verify_cert_error_string(verify)
                        : LibraryError("TLS handshake failed");
            ERR_clear_error();
            ssl_.reset();  // no close notification after a failed handshake
            ctx_.reset();
            return false;
        }
        // Checked once per round, so a stop, or a handshake still going after more than timeout_ms
        // (5001 ms for 5000), ends within about one 2 ms poll.
        if ((stop && stop()) || TickExpired(start, TickNow(), timeout_ms)) {
            error = "TLS handshake timed out";
            ssl_.reset();
            ctx_.reset();
            return false;
        }
        // Waits at most 2 ms for the direction the library asked for; whatever poll returns, the
        // loop calls SSL_connect again.
        pollfd p{fd, static_cast<short>(reason == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&p, 1, 2);
    }
}

ssize_t TlsClientStream::Result(int n) {
    if (n > 0) return n;
    const int reason = SSL_get_error(ssl_.get(), n);
    ERR_clear_error();
    switch (reason) {
        // A close notification from the peer is end of stream, like Recv's 0.
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return -1;
        case SSL_ERROR_SYSCALL:
            // errno 0 means something here only because Receive and Send clear it before the call.
            if (errno == 0) return 0;  // the peer went without a close notification
            return -1;
        default: errno = EPROTO; return -1;
    }
}

ssize_t TlsClientStream::Receive(char* buffer, std::size_t size) {
    if (!ssl_) {
        errno = EBADF;
        return -1;
    }
    errno = 0;
    const SigpipeHold hold;  // a read may answer the peer (a key update)
    return Result(SSL_read(ssl_.get(), buffer, static_cast<int>(size)));
}

ssize_t TlsClientStream::Send(const char* data, std::size_t size) {
    if (!ssl_) {
        errno = EBADF;
        return -1;
    }
    if (size == 0) return 0;
    errno = 0;
    ssize_t n;
    {
        const SigpipeHold hold;
        n = Result(SSL_write(ssl_.get(), data, static_cast<int>(size)));
    }
    // A send that returns 0 would look like nothing was sent yet, so a session the peer has ended
    // is reported as EPIPE.
    if (n == 0) errno = EPIPE;
    return n == 0 ? -1 : n;
}

void TlsClientStream::Close() {
    if (ssl_) {
        const SigpipeHold hold;
        SSL_shutdown(ssl_.get());  // non-blocking: sent if the socket takes it
        ERR_clear_error();
    }
    // Runs even with no session, so a context left by a failed set-up is freed too.
    ssl_.reset();
    ctx_.reset();
}

}  // namespace vendrix
