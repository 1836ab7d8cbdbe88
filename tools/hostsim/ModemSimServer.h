#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Rfc2217Codec.h"
#include "platform/ThreadAnnotations.h"
#include "platform/TlsHandles.h"
#include "tools/hostsim/DatawireResponder.h"
#include "tools/hostsim/FdmsRules.h"

namespace vendrix::hostsim {

struct ModemSimOptions {
    std::string bind_address = "127.0.0.1";  // loopback only by default
    std::uint16_t port = 0;                   // 0: any free port; Port() tells which
    bool dsr = true;                          // the lines the port shows when opened
    bool cts = true;
    std::string record_file;                  // empty: no record file
    int receive_buffer = 0;                   // SO_RCVBUF of the connections; 0: the system's
    // Served over TLS with this certificate (chain) and key in PEM text; empty: in clear.
    std::string cert_pem, key_pem;
    RuleTable rules;
};

// A Hayes modem with the card host behind it, reached as a network serial port (RFC 2217) on
// loopback. Command mode: "AT..." answers "OK"; "ATDT<number>" answers "CONNECT 2400" and
// raises the carrier (or a result word, or nothing, by a request=dial rule); "ATH0" and a DTR
// drop end the call. On a call it is the host: ENQ, read a frame and check its LRC (NAK on a bad
// one), answer with a frame built by the rule table (request=modem), resend on NAK, ENQ again
// after the terminal's ACK. Faults come from the rules (see FdmsRules.h) and the line options.
//
// Serves one connection at a time on its own thread. Start/Stop from one controlling thread;
// the rest from any thread. `mutex_` guards the rules, the lines and the records.
class ModemSimServer {
public:
    explicit ModemSimServer(ModemSimOptions options);
    ~ModemSimServer();
    ModemSimServer(const ModemSimServer&) = delete;
    ModemSimServer& operator=(const ModemSimServer&) = delete;

    bool Start(std::string& error);
    void Stop();

    std::uint16_t Port() const { return port_; }
    std::string Device() const;  // "rfc2217://127.0.0.1:<port>" ("rfc2217s://" over TLS)

    void SetRules(const RuleTable& rules);
    // DSR and CTS as a port opened from now on shows them.
    void SetLines(bool dsr, bool cts);
    // ATDT commands (request "dial", description "ATDT<number>") and card-host messages
    // (request "modem") as received.
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    int Connections() const { return connections_.load(); }
    // Calls ended because the port dropped DTR.
    int DtrHangUps() const { return dtr_hang_ups_.load(); }

private:
    class Session;
    void Loop();
    bool LoadCredentials(std::string& error) REQUIRES(mutex_);
    void Record(const RecordedRequest& rec);

    ModemSimOptions options_ GUARDED_BY(mutex_);
    SslCtxPtr ctx_;  // set by Start when served over TLS
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    Event stop_{Event::Mode::Manual};
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<int> dtr_hang_ups_{0};

    mutable Mutex mutex_;
    std::vector<RecordedRequest> requests_ GUARDED_BY(mutex_);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> record_file_ GUARDED_BY(mutex_){nullptr, &std::fclose};
};

}  // namespace vendrix::hostsim
