#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"
#include "platform/TlsHandles.h"
#include "platform/WorkerPool.h"
#include "tools/hostsim/DatawireResponder.h"
#include "tools/hostsim/FdmsRules.h"

namespace vendrix::hostsim {

struct HostSimOptions {
    std::string bind_address = "127.0.0.1";  // loopback only by default
    std::uint16_t port = 0;                   // 0: any free port; Port() tells which
    std::string cert_file, key_file;          // PEM files, or:
    std::string cert_pem, key_pem;            // PEM text (tests)
    std::vector<std::string> discovery_urls;  // empty: "https://<bind>:<port>/sd"
    int ping_ms = 10;
    std::string required_did;                 // empty: any DID
    std::string record_file;                  // empty: no record file
    bool record_answers = false;              // each record line also says what the host answered
    long long first_serial_code = -1;         // see ResponderSettings
    RuleTable rules;
};

// The card-host simulator's HTTPS server: one accept thread and one thread per connection,
// HTTP/1.1 keep-alive, answers from a DatawireResponder.
//
// Threads: Start/Stop from one controlling thread; SetRules, Requests, ClearRequests and the
// counters from any thread. Stop ends every connection (also those held by a "none" rule) and
// joins all threads; destruction stops.
class HostSimServer {
public:
    explicit HostSimServer(HostSimOptions options);
    ~HostSimServer();
    HostSimServer(const HostSimServer&) = delete;
    HostSimServer& operator=(const HostSimServer&) = delete;

    bool Start(std::string& error) EXCLUDES(record_mutex_);
    void Stop() EXCLUDES(connections_mutex_);

    std::uint16_t Port() const { return port_; }
    // "https://127.0.0.1:<port>/sd" style URL and "127.0.0.1:<port>" host text of this server.
    std::string Url() const;
    std::string HostText() const;

    void SetRules(const RuleTable& rules) { responder_.SetRules(rules); }
    void SetDiscoveryUrls(std::vector<std::string> urls) { responder_.SetDiscoveryUrls(std::move(urls)); }
    std::vector<RecordedRequest> Requests() const { return responder_.Requests(); }
    void ClearRequests() { responder_.ClearRequests(); }
    int AcceptedConnections() const { return accepted_.load(); }

    // A host outage as new connections see it: Refuse closes each one as soon as it is accepted,
    // Silent accepts it and never answers (its TLS handshake never ends). It lasts `ms`
    // milliseconds, or with 0 until the next call or Stop; None ends it and drops the
    // connections held silent. A rule with outage= starts one as well. Any thread.
    enum class Outage { None, Refuse, Silent };
    void SetOutage(Outage outage, std::uint32_t ms = 0) EXCLUDES(outage_mutex_);
    // Connections closed or held by an outage so far.
    int RefusedConnections() const { return refused_.load(); }
    int SilencedConnections() const { return silenced_.load(); }

    // Connections are served by kept threads (up to kKeptServers at once); beyond that each
    // gets a thread of its own, so a test holding many connections open is never refused.
    static constexpr std::size_t kKeptServers = 32;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;  // only when no kept server was free
        std::atomic<bool> done{false};
    };

    bool LoadCredentials(std::string& error);
    void AcceptLoop();
    void Serve(Connection* connection) EXCLUDES(connections_mutex_);
    void Record(const RecordedRequest& rec) EXCLUDES(record_mutex_);
    void ReapFinished(bool all) EXCLUDES(connections_mutex_);
    Outage CurrentOutage() EXCLUDES(outage_mutex_);
    void CloseSilent() EXCLUDES(outage_mutex_);
    void Note(const char* text) EXCLUDES(record_mutex_);

    HostSimOptions options_;
    DatawireResponder responder_;
    SslCtxPtr ctx_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    Event stop_{Event::Mode::Manual};
    std::thread acceptor_;
    WorkerPool servers_{kKeptServers};
    std::atomic<int> accepted_{0};

    Mutex connections_mutex_;
    std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(connections_mutex_);

    std::atomic<int> refused_{0};
    std::atomic<int> silenced_{0};
    Mutex outage_mutex_;
    Outage outage_ GUARDED_BY(outage_mutex_) = Outage::None;
    bool outage_ends_ GUARDED_BY(outage_mutex_) = false;
    std::chrono::steady_clock::time_point outage_end_ GUARDED_BY(outage_mutex_);
    std::vector<int> silent_fds_ GUARDED_BY(outage_mutex_);

    Mutex record_mutex_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record_file_ GUARDED_BY(record_mutex_){
        nullptr, &std::fclose};
};

}  // namespace vendrix::hostsim
