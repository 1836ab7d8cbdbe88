#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "app/InterfaceParts.h"

namespace vendrix {

class CriticalStopRecord;
class OperatorInterface;
class ParameterHolder;
class RequestRegistry;
class ServerLog;
class WSServer;

// Waits of the sequences. The defaults are the real ones; tests shorten them.
struct SequenceTimings {
    std::uint32_t session_wait_step_ms = 500;   // shutdown: one step of the wait for client sessions
    std::uint32_t session_grace_ms = 5000;      // shutdown: further wait for late sessions
    std::uint32_t ask_retry_timeout_ms = 30000; // the dispatcher's retry question
};

// What the sequences work with. Everything is borrowed and must outlive the sequence object.
struct SequenceSetup {
    OperatorInterface& op;
    RequestRegistry& registry;
    ParameterHolder& parameters;
    const CriticalStopRecord& critical_stop;
    InterfaceParts parts;
    std::string parameter_file = "vendrix.params";
    int listen_port = 9000;
    bool launcher = false;
    ServerLog* log = nullptr;  // null: the process-wide log
    SequenceTimings timings{};
};

// The interface start-up and shutdown sequences and the status line: brings up the workers and
// the client listener in their fixed order, showing progress and failures to the operator, and
// takes them down again, waiting for the client sessions to end. The reversal worker (and the
// journal) stop last, after every part that can queue a reversal: the dispatcher's workers and
// the batch writer; what is still pending then stays journaled for the next start.
//
// Threads: every member runs on the UI thread (the thread of the main loop). The sequences block
// that thread while the workers start and stop; the workers run on their own threads.
class InterfaceSequence {
public:
    static constexpr int kClientConnectionLimit = 200;
    static constexpr std::uint32_t kStatusPeriodMs = 500;

    enum class State {
        Stopped,           // initial, and after every shutdown
        Starting,          // inside the start-up sequence
        Up,                // "Interfaces initialized successfully."
        UpWithoutClients,  // everything but the client listener runs
    };

    explicit InterfaceSequence(SequenceSetup setup);
    ~InterfaceSequence();
    InterfaceSequence(const InterfaceSequence&) = delete;
    InterfaceSequence& operator=(const InterfaceSequence&) = delete;

    // Runs the start-up sequence; the state says how far it came.
    State Startup();
    // Runs the shutdown sequence (always: every part started is stopped, the listener deleted).
    void Shutdown();
    // Launcher mode: stops the pipe server, which outlives the shutdown sequence (the process
    // exit does this after the last shutdown).
    void StopPipeServer();

    // Why the last start-up did not come fully up (None once it did, or before any start-up).
    enum class Failure {
        None,
        NotConfigured,         // no parameter record saved
        BadConfiguration,      // the stored record cannot be read
        CriticalStop,          // a critical stop record is present
        IncompatibleDatabase,  // the batch database is not one this program can use
        MayPass,               // anything else: the host, the dial link, the lane port, a worker
    };

    State CurrentState() const { return state_; }
    Failure LastFailure() const { return failure_; }
    // The failure in one short line ("host unreachable: ..."), empty with Failure::None.
    const std::string& FailureText() const { return failure_text_; }
    // The 500 ms status refresh runs only while the interfaces are up with their listener.
    bool StatusTimerRunning() const { return status_timer_; }
    // Refreshes the status line (only while a listener exists).
    void RefreshStatus();

    // "Vendrix 5.20 <partner> OFFLINE       OFFLINE", shown before the interfaces are up: the
    // partner name of the store in force, or the one given.
    std::string OfflineTitle() const;
    static std::string OfflineTitle(const std::string& partner_name);
    // The status line for the given counts and time text.
    static std::string StatusLine(const std::string& partner_name, int requests, int sockets,
                                  const std::string& time_text);

    WSServer* Listener() const { return listener_.get(); }

private:
    bool CheckConfiguration();
    std::string StoredPartnerName() const;
    void ShowOfflineTitle(const std::string& title);
    void Log(const std::string& line) const;
    void Notify(const std::string& text, bool log_it);
    void SetFailure(Failure failure, const std::string& text);

    SequenceSetup setup_;
    State state_ = State::Stopped;
    Failure failure_ = Failure::None;
    std::string failure_text_;
    bool status_timer_ = false;
    std::unique_ptr<WSServer> listener_;
    // Which parts the start-up touched, so that the shutdown stops only those.
    bool pipe_started_ = false;
    bool reversal_started_ = false;
    bool writer_started_ = false;
    bool journal_started_ = false;
    bool dispatcher_started_ = false;
    bool dial_started_ = false;
    std::string last_status_key_;
    std::string offline_title_;  // the offline title last shown by this start-up
};

}  // namespace vendrix
