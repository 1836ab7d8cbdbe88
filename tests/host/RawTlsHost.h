#pragma once
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vendrix::testing {

// A loopback TLS peer that writes exactly what a test asks for: it handshakes with the trusted
// test certificate, serves `connections` connections one after another and runs `answer` with
// each until the client goes away. Its own thread; Write may be called from `answer` only.
class RawTlsHost {
public:
    using Answer = std::function<void(SSL*)>;
    struct Options {
        int connections = 1;
        bool read_request_head = true;  // read up to the blank line before answering
        bool tickets = false;           // issue TLS 1.3 session tickets (resumption)
    };

    explicit RawTlsHost(Answer answer) : RawTlsHost(std::move(answer), Options{}) {}
    RawTlsHost(Answer answer, Options options);
    ~RawTlsHost();
    RawTlsHost(const RawTlsHost&) = delete;
    RawTlsHost& operator=(const RawTlsHost&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(port_); }
    long long BytesWritten() const { return written_.load(); }

    // Writes `text` as one record; false once the client has gone.
    bool Write(SSL* ssl, const std::string& text);

private:
    void Serve();

    Answer answer_;
    Options options_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<long long> written_{0};
    std::thread thread_;
};

}  // namespace vendrix::testing
