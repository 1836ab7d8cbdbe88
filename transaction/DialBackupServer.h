#pragma once
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/ModemLink.h"
#include "platform/Event.h"
#include "platform/SerialPort.h"
#include "platform/ThreadAnnotations.h"
#include "transaction/CRequest.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

class BatchCounters;
class CryptoContext;
class NoticeQueue;
class ParameterHolder;
class ServerLog;

// What the dial server works with. Every reference and pointer is borrowed and must outlive the
// server. In production `shutdown` is the process-wide ShutdownEvent() and `line_connected` the
// event the dispatcher and the batch close look at.
struct DialServerContext {
    DialServerContext(RequestRegistry& registry_, const ParameterHolder& parameters_, BatchCounters& counters_,
                      Event& shutdown_, Event& line_connected_)
        : registry(registry_),
          parameters(parameters_),
          counters(counters_),
          shutdown(shutdown_),
          line_connected(line_connected_) {}

    RequestRegistry& registry;
    const ParameterHolder& parameters;  // dial prefix, phone number, reply values
    BatchCounters& counters;            // record numbers of approvals
    Event& shutdown;                    // ends every wait of the link (not the server's scan)
    Event& line_connected;              // set while a call is up
    // Makes the closed port for a COM port number (the device comes from vendrix.conf).
    std::function<std::unique_ptr<SerialPort>(int com_port)> make_port;
    CryptoContext* crypto = nullptr;    // reply encryption
    NoticeQueue* notices = nullptr;     // batch traffic notices; null: none
    ServerLog* log = nullptr;           // required
    DialTimings timings;
    std::uint32_t scan_ms = 50;         // longest wait between two registry scans
};

// The dial backup link: one server thread that owns the modem port and serves the requests the
// dispatcher and the batch close queue in the registry in state WaitingDial. An authorization
// (kind Encrypted) is sent and its answer interpreted, as on the IP path, before DialResponse;
// a settlement record (kind Exclusive) goes up in its own call, the header starting a new one.
// Failures end in DialFailed, or DialTimeout when the host may have acted on the request; the
// answer goes back through PostDialAnswer (WaitingDial -> DialResponse, DialFailed or
// DialTimeout), so an entry its session removed meanwhile stays gone. Each entry is looked at
// again just before it is served: one that has gone or moved on is skipped, one its session
// withdrew fails (DialFailed) without being sent. A request that found no call stays
// WaitingDial for the next pass. A successful exchange leaves the call up for the next request;
// `line_connected` mirrors it. A network serial port whose connection was lost is connected
// again before the next request (the call went with it).
//
// Threads: Start, Stop and LastErrorText from the start-up/shutdown thread (LastErrorText from
// any). Other threads reach the server only through the registry and `line_connected`.
// `error_mutex_` guards the start error text.
class DialBackupServer {
public:
    static constexpr const char* kHangUpFailedText = "Failed to Hang up Modem!";
    static constexpr const char* kLostCarrierUploadText = "Lost Carrier During Batch Upload.";
    static constexpr const char* kWithdrawnText = "Request Withdrawn by its Client - Not Sent.";

    explicit DialBackupServer(DialServerContext context);
    ~DialBackupServer();  // Stop()
    DialBackupServer(const DialBackupServer&) = delete;
    DialBackupServer& operator=(const DialBackupServer&) = delete;

    // Starts the server thread on COM port `com_port` and waits until it has opened and checked
    // the port (true) or failed (false, LastErrorText() says why).
    bool Start(int com_port) EXCLUDES(error_mutex_);
    // Ends the thread, which drops DTR (waiting, bounded, for the carrier to go: no call outlives
    // the link) and closes the port. Safe to call twice.
    void Stop();
    std::string LastErrorText() const EXCLUDES(error_mutex_);
    bool Running() const { return thread_.joinable(); }
    // Whether the server thread takes requests now (started, not stopping); any thread.
    bool Serving() const { return serving_.load(); }

    // "COM %02d".
    static std::string PortName(int com_port);

private:
    void ServerThread(int com_port);
    bool OpenAndCheck(int com_port);
    bool Reconnect();
    void Serve(CRequest& request);
    void Fail(CRequest& request, const std::string& text);
    bool HangUpTwice();
    void Interpret(CRequest& request);
    void SetError(const std::string& text) EXCLUDES(error_mutex_);
    ServerLog& Log();

    DialServerContext context_;
    Event stop_{Event::Mode::Manual};
    Event started_{Event::Mode::Manual};
    Event failed_{Event::Mode::Manual};
    std::thread thread_;
    std::atomic<bool> serving_{false};

    // Server thread only.
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<ModemLink> modem_;
    int com_port_ = 0;
    bool in_upload_ = false;
    bool last_call_not_reversal_ = false;

    mutable Mutex error_mutex_;
    std::string error_ GUARDED_BY(error_mutex_);
};

}  // namespace vendrix
