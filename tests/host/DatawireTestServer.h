#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vendrix::test {

// One request as the test Datawire peer saw it.
struct DwRequest {
    std::string raw;               // the whole HTTP request as received
    std::string method;            // "GET" or "POST"
    std::string host;              // the Host header
    std::string kind;              // Discovery, Ping, Transaction, InitiateSession, SessionTransaction, TerminateSession
    std::string payload;           // the Payload element, unescaped
    std::string payload_raw;       // the Payload element as sent
    std::string session_context;   // the SessionContext element
    std::string client_ref;
    int connection = 0;            // 1-based number of the TLS connection that carried it
};

// What the peer answers.
struct DwReply {
    int status = 200;
    std::string body;
    bool close = false;               // "Connection: close" and close after answering
    bool drop = false;                // close the connection without answering
    bool omit_content_length = false;
};

// Bodies in the service's envelope.
std::string DwEnvelope(const std::string& status_code, const std::string& inner);
std::string DwPayloadBody(const std::string& payload, const std::string& return_code = "000",
                          const std::string& session_context = std::string());
std::string DwPingBody(int transaction_ms);
std::string DwDiscoveryBody(const std::vector<std::string>& urls);

// A loopback HTTPS peer (TLS with a self-signed certificate for 127.0.0.1) answering each
// request through the handler; every connection runs on its own thread.
class DatawireTestServer {
public:
    using Handler = std::function<DwReply(const DwRequest&)>;

    explicit DatawireTestServer(Handler handler);
    ~DatawireTestServer();
    DatawireTestServer(const DatawireTestServer&) = delete;
    DatawireTestServer& operator=(const DatawireTestServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string HostText() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<DwRequest> Requests() const;
    int Connections() const { return connections_.load(); }
    void SetHandler(Handler handler);

    // PEM file of the server certificate (self-signed, so it is its own trust anchor).
    static std::string CertificateFile();

private:
    void AcceptLoop();
    void Serve(int fd, int number);
    DwReply Answer(const DwRequest& request);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;  // guards handler_, requests_, open_fds_, workers_
    Handler handler_;
    std::vector<DwRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// A loopback port with nothing listening (connections are refused).
std::string DeadHostText();

}  // namespace vendrix::test
