/*
 * Implements the start-up and shutdown sequences declared in the header. Startup checks the stored
 * configuration and the critical stop record. It then starts the reversal worker, the batch
 * writer, the journal, the dispatcher, the optional dial link and the client listener, in that
 * order. Before each Start it sets that part's flag, so that Shutdown, which any later failure
 * runs, stops just the parts that were touched. Each failure goes both to the operator through
 * Notify and into failure_ and failure_text_ through SetFailure. Shutdown stops the parts in its
 * own order and ends with the reversal worker and journal, while the pipe server is stopped only
 * by StopPipeServer.
 */
#include "app/InterfaceSequence.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "client/WSServer.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterFile.h"
#include "config/ParameterStore.h"
#include "log/ServerLog.h"
#include "operator/OperatorInterface.h"
#include "operator/ProductText.h"
#include "platform/Tick.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

namespace {

constexpr const char* kNotConfiguredText = "Configuration not Set! - Use Setup | Merchant Parameters";
constexpr const char* kConfigUnreadableText = "Problem reading Configuration File - Use Setup | Merchant Parameters";
constexpr const char* kReversalProgress = "Starting the Server Transaction Reversal Thread ...";
constexpr const char* kReversalFailed = "Failed to start Server Transaction Reversal Thread!";
constexpr const char* kJournalFailed = "Failed to open the Reversal Journal!";
constexpr const char* kIncompatibleText =
    "This Version of the 'dbVendrix' Database is NOT compatible\r\nwith this version of Vendrix! - FATAL Error";
constexpr const char* kStoppingWriterProgress = "Stopping DataWriter ... ";
constexpr const char* kDiscoveryProgress = "Doing Service Discovery to FDMS (Datawire) ...";
constexpr const char* kDialProgress = "Starting Dial Backup Support...";
constexpr const char* kNoDialLinkText =
    "Dial Backup Support is not available in this installation - set TRANSPORT METHOD to 0 (IP only).";
constexpr const char* kListenerProgress = "Initializing Client TCP/IP Interface....";
constexpr const char* kListenerAllocFailed = "Failed to Allocate memory for TCP/IP Server!";
constexpr const char* kListenerStartFailed = "Failed to start TCP/IP Server!";

// Blocks the calling UI thread; used by the shutdown while it polls the client session count.
void SleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

InterfaceSequence::InterfaceSequence(SequenceSetup setup) : setup_(std::move(setup)) {}

InterfaceSequence::~InterfaceSequence() = default;

// Writes to the log given in the setup, or to the process-wide one when none was given; the line
// is passed as a %s argument, so a '%' inside it is printed as text rather than read as a format.
void InterfaceSequence::Log(const std::string& line) const {
    ServerLog& log = setup_.log ? *setup_.log : ServerLog::Instance();
    log.Log("%s", line.c_str());
}

void InterfaceSequence::Notify(const std::string& text, bool log_it) { setup_.op.Notify(text, log_it); }

// Keeps the failure text on one line: carriage returns are dropped and line feeds become spaces,
// so the "compatible\r\nwith" of kIncompatibleText is stored as "compatible with". Failure::None
// with an empty text resets both fields.
void InterfaceSequence::SetFailure(Failure failure, const std::string& text) {
    failure_ = failure;
    failure_text_.clear();
    for (char c : text) {
        if (c != '\r') failure_text_ += c == '\n' ? ' ' : c;
    }
}

std::string InterfaceSequence::OfflineTitle() const {
    return OfflineTitle(setup_.parameters.Snapshot().Value(kPartnerName));
}

// With partner "Store 1" this gives kProductText followed by " Store 1 OFFLINE       OFFLINE"; an
// empty partner name leaves two spaces before the first OFFLINE.
std::string InterfaceSequence::OfflineTitle(const std::string& partner_name) {
    return std::string(kProductText) + " " + partner_name + " OFFLINE       OFFLINE";
}

// The partner name of the stored record, read without changing anything (the configuration
// check loads the record properly): the first title names the site even when the start-up ends
// before that check. The store in force when no record can be read.
std::string InterfaceSequence::StoredPartnerName() const {
    ParameterFile file(setup_.parameter_file);
    ParameterStore store;
    std::string error;
    if (file.Load(store, error, false) == ParameterFile::LoadStatus::Loaded) return store.Value(kPartnerName);
    return setup_.parameters.Snapshot().Value(kPartnerName);
}

// Skips the operator call when this title is the one already shown, so when the stored partner
// name and the one loaded by CheckConfiguration agree, the title is sent once. Startup clears
// offline_title_ first, so each start-up shows it at least once.
void InterfaceSequence::ShowOfflineTitle(const std::string& title) {
    if (title == offline_title_) return;
    offline_title_ = title;
    setup_.op.Title(title, true);
}

// The product part ends in a space and the format adds another, so "Store 1" with 3 requests, 2
// sockets and "14:03:07" gives "  kProductText Store 1  #Requests-> 3    #Sockets-> 2
// 14:03:07". snprintf cuts a longer line at 511 characters.
std::string InterfaceSequence::StatusLine(const std::string& partner_name, int requests, int sockets,
                                          const std::string& time_text) {
    const std::string product = std::string(kProductText) + " " + partner_name + " ";
    char line[512];
    std::snprintf(line, sizeof line, "  %s #Requests-> %d    #Sockets-> %d     %s%s", product.c_str(), requests,
                  sockets, time_text.c_str(), "");
    return line;
}

// Does nothing while no listener exists, that is before the first start-up and after Shutdown
// deletes it. Partner, request count and socket count are joined into last_status_key_, and Title
// is told the line changed only when one of them differs from the previous refresh; a refresh
// where only the clock moved passes false.
void InterfaceSequence::RefreshStatus() {
    if (!listener_) return;
    const std::string partner = setup_.parameters.Snapshot().Value(kPartnerName);
    const int requests = setup_.registry.Count();
    const int sockets = listener_->SessionCount();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const std::string key = partner + "\n" + std::to_string(requests) + "\n" + std::to_string(sockets);
    const bool changed = key != last_status_key_;
    last_status_key_ = key;
    setup_.op.Title(StatusLine(partner, requests, sockets, clock), changed);
}

// Loads the stored parameter record into the store in force. False (told to the operator) when
// nothing usable is stored: no record, one that did not parse, or one that equals the defaults.
bool InterfaceSequence::CheckConfiguration() {
    ParameterFile file(setup_.parameter_file);
    ParameterStore store;
    std::string error;
    // Unreadable ends the start-up. Replaced carries on with what was loaded and logs the error
    // text when there is any.
    const ParameterFile::LoadStatus status = file.Load(store, error);
    if (status == ParameterFile::LoadStatus::Unreadable) {
        Log(file.Path() + ": " + error);
        Notify(kConfigUnreadableText, true);
        SetFailure(Failure::BadConfiguration, file.Path() + ": " + error);
        return false;
    }
    if (status == ParameterFile::LoadStatus::Replaced && !error.empty()) Log(file.Path() + ": " + error);
    // The store becomes the one in force before the defaults check, so an all-default record is
    // still installed and the offline title below reads its partner name.
    setup_.parameters.Replace(store);
    ShowOfflineTitle(OfflineTitle());  // in case the record changed since the first title
    Log(store.Describe());
    if (store.Equals(ParameterStore::Defaults())) {
        Notify(kNotConfiguredText, true);
        SetFailure(Failure::NotConfigured, "no merchant parameters stored in " + file.Path() + " (vendrix params set)");
        return false;
    }
    return true;
}

InterfaceSequence::State InterfaceSequence::Startup() {
    InterfaceParts& parts = setup_.parts;
    OperatorInterface& op = setup_.op;
    state_ = State::Starting;
    // Clears the previous failure, so a start-up that comes fully up leaves None and an empty
    // FailureText.
    SetFailure(Failure::None, std::string());
    offline_title_.clear();
    ShowOfflineTitle(OfflineTitle(StoredPartnerName()));

    // In launcher mode the pipe server starts at most once per object and survives Shutdown, so
    // later start-ups skip it once it runs; a failed start is only logged and does not stop the
    // start-up.
    if (setup_.launcher && parts.pipe && !pipe_started_) {
        // Marked only once it runs, so a failed start is tried again on the next pass.
        pipe_started_ = parts.pipe->Start();
        if (!pipe_started_) {
            ServerLog& log = setup_.log ? *setup_.log : ServerLog::Instance();
            log.Log("Failed to initialize Pipe Server. Interface return code: %d.", parts.pipe->ErrorCode());
        }
    }

    op.BeginProgress();
    // Every early end below closes the progress window; a failure after a worker started first
    // runs the shutdown sequence, which leaves the state Stopped.
    auto end = [&](State state) {
        state_ = state;
        op.EndProgress();
        return state_;
    };
    // Used once a worker's flag is set, so that Shutdown stops what was started before the state
    // ends as Stopped.
    auto fail = [&] {
        Shutdown();
        return end(State::Stopped);
    };

    // The two checks before any worker starts end without Shutdown, because nothing is running
    // yet.
    if (!CheckConfiguration()) return end(State::Stopped);

    std::string critical_text;
    if (!setup_.critical_stop.CheckAtStartup(critical_text)) {
        Notify(critical_text, true);
        SetFailure(Failure::CriticalStop, "critical stop: " + critical_text);
        return end(State::Stopped);
    }

    // Emptied before the workers start, so the status line's request count begins at zero for this
    // run.
    setup_.registry.Clear();

    op.Progress(kReversalProgress);
    // The flag is set before Start, so Shutdown also stops a part whose Start failed; the part
    // contract requires Stop to be safe then.
    reversal_started_ = true;
    if (!parts.reversal->Start()) {
        Notify(kReversalFailed, true);
        SetFailure(Failure::MayPass, kReversalFailed);
        return fail();
    }

    writer_started_ = true;
    if (!parts.writer->Start()) {
        Notify("DataWriter Failed Reason: " + parts.writer->ErrorText() + "\r\nFATAL ERROR!", true);
        SetFailure(Failure::MayPass, "batch database: " + parts.writer->ErrorText());
        return fail();
    }
    // A writer that starts but reports an incompatible database ends the start-up as
    // IncompatibleDatabase rather than MayPass.
    if (!parts.writer->IsCompatible()) {
        Notify(kIncompatibleText, true);
        op.Progress(kStoppingWriterProgress);
        parts.writer->Stop();
        SetFailure(Failure::IncompatibleDatabase, kIncompatibleText);
        return fail();
    }

    // Before the dispatcher: reversals an earlier run left journaled go out first, and no debit
    // sale is sent that could not be journaled.
    if (parts.journal) {
        journal_started_ = true;
        if (!parts.journal->Start()) {
            Notify(std::string(kJournalFailed) + "\r\n" + parts.journal->ErrorText() + "\r\nFATAL ERROR!", true);
            SetFailure(Failure::MayPass, "reversal journal: " + parts.journal->ErrorText());
            return fail();
        }
    }

    // An operator may retry the dispatcher as often as they like; a service is answered "No" at
    // once and so stops its interfaces after the first failure.
    op.Progress(kDiscoveryProgress);
    dispatcher_started_ = true;
    // Each refusal is put to the operator with ask_retry_timeout_ms as the question's timeout, and
    // an empty error text is shown as "Success". On any answer other than kAnswerNo the dispatcher
    // is stopped before Start is tried again, so each retry begins from a stopped dispatcher.
    while (!parts.dispatcher->Start()) {
        std::string reason = parts.dispatcher->ErrorText();
        if (reason.empty()) reason = "Success";
        const int answer = op.AskRetry(reason + "\r\n   Retry?", kAnswerYes, kAnswerNo, setup_.timings.ask_retry_timeout_ms);
        if (answer == kAnswerNo) {
            SetFailure(Failure::MayPass, "host unreachable: " + reason);
            return fail();
        }
        parts.dispatcher->Stop();
    }

    // Transport "1" or "2" needs the dial link, and any other value, empty included, skips it. The
    // port goes through atoi, so a non-numeric value gives port 0.
    const ParameterStore params = setup_.parameters.Snapshot();
    const std::string transport = params.Value(kTransportMethod);
    if (transport == "1" || transport == "2") {
        op.Progress(kDialProgress);
        dial_started_ = true;
        const int com_port = std::atoi(params.Value(kModemComPort).c_str());
        const bool started = parts.dial && parts.dial->Start(com_port);
        if (!started) {
            const std::string reason = parts.dial ? parts.dial->ErrorText() : kNoDialLinkText;
            // In launcher mode a dial failure, or a build without a dial link, is only logged and
            // the start-up goes on; in any other mode it is fatal.
            if (setup_.launcher) {
                Log(reason);
            } else {
                Notify(reason, true);
                SetFailure(Failure::MayPass, "dial link: " + reason);
                return fail();
            }
        }
    }

    op.Progress(kListenerProgress);
    // A listener left from a start-up whose port failed to open is reused. A new one is made only
    // when none exists, and its limit of kClientConnectionLimit connections is set only then.
    if (!listener_) {
        listener_ = parts.make_listener ? parts.make_listener() : nullptr;
        if (!listener_) {
            // Unlike fail(), Shutdown runs before the notice, so the workers are already down when
            // the operator sees it.
            Shutdown();
            Notify(kListenerAllocFailed, true);
            SetFailure(Failure::MayPass, kListenerAllocFailed);
            return end(State::Stopped);
        }
        listener_->SetConnectionLimit(kClientConnectionLimit);
    }
    // A non-zero code leaves the workers running and keeps the listener object: the state is
    // UpWithoutClients and the status refresh stays off.
    const int rc = listener_->Start(setup_.listen_port);
    if (rc != 0) {
        Notify(kListenerStartFailed, false);
        ServerLog& log = setup_.log ? *setup_.log : ServerLog::Instance();
        log.Log("Failed to initialize TCP/IP Server interface return code: %d.", rc);
        SetFailure(Failure::MayPass, "lane port " + std::to_string(setup_.listen_port) + " cannot be opened (code " +
                                         std::to_string(rc) + ")");
        return end(State::UpWithoutClients);
    }
    Log("TCP/IP Server initialized successfully.");
    // Only a start-up that comes fully up turns the status refresh on.
    status_timer_ = true;
    Log("Interfaces initialized successfully.");
    return end(State::Up);
}

// Each part is stopped only under its flag, and each flag is cleared afterwards, so a run with
// nothing started, or a second run, stops nothing again.
void InterfaceSequence::Shutdown() {
    InterfaceParts& parts = setup_.parts;
    OperatorInterface& op = setup_.op;
    status_timer_ = false;
    op.BeginProgress();

    op.Progress("Stopping New Client Connections ...");
    // Stopping the accept thread first keeps new lanes from connecting while the host side goes
    // down; a return of 1 is reported to the operator and the shutdown goes on.
    if (listener_ && listener_->StopAcceptThread() == 1) Notify("Error Stopping TCP/IP Accept thread!", true);

    op.Progress("Shutting down FDMS (Datawire) Interface ...");
    if (dispatcher_started_) parts.dispatcher->Stop();
    dispatcher_started_ = false;

    op.Progress("Shutting down Dial Backup...");
    if (dial_started_ && parts.dial) parts.dial->Stop();
    dial_started_ = false;

    op.Progress("Shutting down Clients...");
    if (listener_) {
        listener_->SetGoingOffLine();
        // Sessions answer their clients that the server goes off line and end; their count is
        // the listener's, changed under its own lock.
        while (listener_->SessionCount() > 0) SleepMs(setup_.timings.session_wait_step_ms);
        // The first loop has no time limit. After it, the grace loop waits in steps only while the
        // count is above zero again, and for at most session_grace_ms from this point.
        const Tick grace_start = TickNow();
        while (!TickExpired(grace_start, TickNow(), setup_.timings.session_grace_ms) && listener_->SessionCount() > 0)
            SleepMs(setup_.timings.session_wait_step_ms);
        listener_.reset();  // stops the accept thread and waits for the last session
    }

    op.Progress("Flushing ODBC Writes...");
    if (writer_started_) parts.writer->Stop();
    writer_started_ = false;

    // Last: the dispatcher's workers and the batch writer queue reversals until they stop.
    op.Progress("Shutting down the Server Transaction Reversal Thread ...");
    if (reversal_started_) parts.reversal->Stop();
    reversal_started_ = false;
    // Stopped after the reversal worker, so whatever the worker still holds stays journaled for
    // the next start.
    if (journal_started_ && parts.journal) parts.journal->Stop();
    journal_started_ = false;

    Log("Interfaces Stopped.");
    op.EndProgress();
    state_ = State::Stopped;
}

// Clears the flag, so a second call, or one in a build without a pipe, stops nothing.
void InterfaceSequence::StopPipeServer() {
    if (pipe_started_ && setup_.parts.pipe) setup_.parts.pipe->Stop();
    pipe_started_ = false;
}

}  // namespace vendrix
