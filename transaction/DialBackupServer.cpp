/*
 * Runs the dial backup link on its own thread. Start launches ServerThread and blocks until that
 * thread sets started_ or failed_; Stop sets stop_ and joins it. The thread opens and checks the
 * serial port, wraps it in a ModemLink, then repeatedly takes the WaitingDial entries, rechecks
 * each one and hands authorizations and settlement records to Serve. Serve decides whether the
 * call already up may be reused, hangs up or dials as needed, runs the exchange and writes the
 * outcome into the request, which the loop posts back.
 */
#include "transaction/DialBackupServer.h"

#include <chrono>
#include <utility>

#include "config/ParameterStore.h"
#include "log/ServerLog.h"
#include "platform/Required.h"
#include "platform/NoticeQueue.h"
#include "platform/TextFormat.h"
#include "platform/TextWiper.h"
#include "transaction/HostWorker.h"
#include "transaction/ResponseInterpreter.h"

namespace vendrix {

namespace {

// Traffic codes handed to the notice queue; the trailer code is chosen only for a message starting
// with "B.99".
constexpr int kBatchDetailTraffic = 21;
constexpr int kBatchTrailerTraffic = 22;

// Fixed line settings, 19200 baud with parity, data bits and stop bits given as characters; used
// for the first open and for every reconnect.
SerialSettings ModemSettings() {
    SerialSettings settings;
    ParseSerialSettings(19200, 'E', '7', '1', settings);
    return settings;
}

}  // namespace

DialBackupServer::DialBackupServer(DialServerContext context) : context_(std::move(context)) {
    // Log() dereferences the log pointer without checking it, so it must be present before any
    // thread starts.
    Required(context_.log, "DialServerContext::log");
    Required(context_.timings.clock, "DialServerContext::timings.clock");
}

DialBackupServer::~DialBackupServer() { Stop(); }

std::string DialBackupServer::PortName(int com_port) { return FormatText("COM %02d", com_port); }

ServerLog& DialBackupServer::Log() { return *context_.log; }

void DialBackupServer::SetError(const std::string& text) {
    MutexLock lock(error_mutex_);
    error_ = text;
}

std::string DialBackupServer::LastErrorText() const {
    MutexLock lock(error_mutex_);
    return error_;
}

bool DialBackupServer::Start(int com_port) {
    // Assigning to a std::thread that is still joinable terminates the process, so any running
    // server thread is stopped first.
    Stop();
    SetError(std::string());
    stop_.Reset();
    started_.Reset();
    failed_.Reset();
    thread_ = std::thread(&DialBackupServer::ServerThread, this, com_port);
    // WaitAny returns the index of the event that fired: 0 is started_; otherwise the thread has
    // set failed_ and returned, and is joined here.
    if (Event::WaitAny({&started_, &failed_}) == 0) return true;
    thread_.join();
    return false;
}

void DialBackupServer::Stop() {
    if (!thread_.joinable()) return;
    serving_ = false;
    stop_.Set();
    thread_.join();
    context_.line_connected.Reset();
}

bool DialBackupServer::OpenAndCheck(int com_port) {
    const SerialSettings settings = ModemSettings();
    // A port number outside 1 to 255 or a missing factory leaves port_ null, which the open check
    // below reports as the open failure.
    if (com_port >= 1 && com_port <= 255 && context_.make_port) port_ = context_.make_port(com_port);
    if (port_ != nullptr) port_->SetStopEvents({&stop_, &context_.shutdown});
    if (port_ != nullptr && !port_->SecurityWarning().empty())
        Log().Log("%s: WARNING: %s", PortName(com_port).c_str(), port_->SecurityWarning().c_str());
    if (port_ == nullptr || !port_->Open(settings)) {
        if (port_ != nullptr) Log().Log("%s: %s", PortName(com_port).c_str(), port_->LastErrorText().c_str());
        SetError(FormatText("Could not Open Com Port %d.", com_port));
        return false;
    }
    // DSR and CTS are checked only after a successful open; either one inactive fails the start
    // with a message naming the port.
    if (!port_->DsrOn()) {
        SetError(FormatText("DSR found Inactive on Com Port %d.\r\nMake Sure Corvane Device is Connected and Powered.",
                        com_port));
        return false;
    }
    if (!port_->CtsOn()) {
        SetError(FormatText("CTS found Inactive on Com Port %d.\r\nYou may have a defective COM Port.\r\nIf you are "
                        "emulating a COM Port,(USB to Serial Converter or equivalent)\r\nthe emulation may not fully "
                        "support Flow Control.\r\nFlow Control is required.\r\n",
                        com_port));
        return false;
    }
    return true;
}

bool DialBackupServer::Reconnect() {
    context_.line_connected.Reset();
    Log().Log("%s: %s - connecting again.", PortName(com_port_).c_str(), port_->LastErrorText().c_str());
    if (port_->Open(ModemSettings())) return true;
    Log().Log("%s: %s", PortName(com_port_).c_str(), port_->LastErrorText().c_str());
    return false;
}

void DialBackupServer::ServerThread(int com_port) {
    com_port_ = com_port;
    context_.line_connected.Reset();
    in_upload_ = false;
    last_call_not_reversal_ = false;
    if (!OpenAndCheck(com_port)) {
        port_.reset();
        failed_.Set();
        return;
    }
    modem_ = std::make_unique<ModemLink>(*port_, context_.timings, Log(), &context_.line_connected);
    serving_ = true;
    started_.Set();

    constexpr RequestRegistry::StateMask kWaiting = RequestRegistry::StateBit(RequestState::WaitingDial);
    std::uint64_t seen = context_.registry.Generation(kWaiting);
    std::vector<CRequest> waiting;
    while (!stop_.IsSet()) {
        context_.registry.Snapshot(waiting, kWaiting);
        for (CRequest& request : waiting) {
            if (stop_.IsSet()) break;
            if (request.kind != RequestKind::Encrypted && request.kind != RequestKind::Exclusive) continue;
            // The snapshot is as old as the calls served since: only an entry still waiting is
            // sent, and one its session has given up is answered without being sent.
            RequestView now;
            if (!context_.registry.View(request.requestId, now) || now.state != RequestState::WaitingDial) continue;
            if (now.withdrawn) {
                Fail(request, kWithdrawnText);
                context_.registry.PostDialAnswer(request.requestId, request);
                continue;
            }
            Serve(request);
            // Only an entry still waiting takes the answer: one its session removed stays gone.
            // A request that found no call stays WaitingDial for the next pass.
            if (request.state != RequestState::WaitingDial)
                context_.registry.PostDialAnswer(request.requestId, request);
        }
        if (!port_->CarrierOn()) context_.line_connected.Reset();
        // Wakes for a newly queued request, at the latest after one scan period.
        WaitForRegistryOrEvent(context_.registry, seen, stop_, context_.scan_ms, kWaiting);
    }
    serving_ = false;
    // The call must not outlive the link: the next start would talk into it.
    modem_->DropLine();
    // The ModemLink holds a reference to *port_, so it is destroyed before the port is closed and
    // released.
    modem_.reset();
    port_->Close();
    port_.reset();
    context_.line_connected.Reset();
}

void DialBackupServer::Fail(CRequest& request, const std::string& text) {
    request.state = RequestState::DialFailed;
    request.errorText = text;
    request.dialMessage.clear();
}

// The second HangUp runs only when the first fails; false means both attempts failed.
bool DialBackupServer::HangUpTwice() { return modem_->HangUp() || modem_->HangUp(); }

void DialBackupServer::Interpret(CRequest& request) {
    InterpretHostAnswer(request, context_.counters, context_.parameters.Snapshot(), context_.crypto, context_.log);
}

void DialBackupServer::Serve(CRequest& request) {
    const bool reversal = request.tranCodeId == TranCodeId::DebitReversal;
    const bool batch = request.kind == RequestKind::Exclusive;

    // A network serial port whose server closed the connection is connected again; the call
    // went with it.
    if (port_->Lost() && !Reconnect()) return Fail(request, FormatText("Could not Open Com Port %d.", com_port_));

    // 1. Free the line where this request must not use the call that is up.
    bool carrier = port_->CarrierOn();
    bool hang_up = false;
    // last_call_not_reversal_ is set when a call is dialed: a call dialed for a reversal leaves it
    // false, so a second reversal forces a new call, while a reversal after an authorization
    // reuses the call.
    if (carrier && !last_call_not_reversal_ && reversal) hang_up = true;  // a reversal after a reversal
    if (carrier && batch && (request.settlementHeader || !in_upload_)) hang_up = true;  // a new upload
    if (carrier && !batch && in_upload_) hang_up = true;  // an authorization ends the upload call
    if (hang_up) {
        if (!HangUpTwice()) return Fail(request, kHangUpFailedText);
        carrier = port_->CarrierOn();
    }
    // A detail record belongs to the call its header opened; with that call gone it fails here
    // instead of being sent in a new call.
    if (batch && in_upload_ && !request.settlementHeader && !carrier) return Fail(request, kLostCarrierUploadText);

    // 2. Call the host when no call is up.
    if (!carrier) {
        last_call_not_reversal_ = !reversal;
        const ParameterStore params = context_.parameters.Snapshot();
        // Initialize runs before every dial; a failure in either step fails the request with the
        // modem's error text.
        if (!modem_->Initialize() || !modem_->Dial(params.Value(kDialPrefix), params.Value(kAuthorizationPhone)))
            return Fail(request, modem_->LastErrorText());
    }
    if (!port_->CarrierOn()) return;  // stays queued for the next pass

    // 3. The exchange over the call.
    context_.line_connected.Set();
    if (batch) {
        in_upload_ = true;
        // Taken over, not copied: the record's card data then lives in one buffer, wiped here.
        std::string message = std::move(request.dialMessage);
        const TextWiper wipe(message);
        request.dialMessage.clear();
        request.hostResponse.clear();
        request.errorText.clear();
        request.responseText.clear();
        request.adminText.clear();
        request.adminSuccess = false;
        request.approved = false;
        const int traffic = message.rfind("B.99", 0) == 0 ? kBatchTrailerTraffic : kBatchDetailTraffic;
        if (context_.notices != nullptr) context_.notices->PostSending(traffic);
        std::string answer;
        // On success the call stays up for the next record; on failure the line is hung up so the
        // next request dials again.
        if (modem_->SendBatchRecord(message, request.settlementHeader, answer)) {
            request.hostResponse = answer;
            request.state = RequestState::DialResponse;
            if (context_.notices != nullptr) context_.notices->PostReceived(kBatchDetailTraffic);
            return;
        }
        Fail(request, modem_->LastErrorText());
        HangUpTwice();
        return;
    }

    in_upload_ = false;
    std::string answer;
    bool accepted = false;
    if (modem_->SendDialTransaction(request.hostRequest, answer, accepted)) {
        request.hostResponse = answer;
        Interpret(request);
        request.state = RequestState::DialResponse;
        return;
    }
    // accepted means the host may have acted on the request, so the outcome is DialTimeout rather
    // than DialFailed.
    request.state = accepted ? RequestState::DialTimeout : RequestState::DialFailed;
    request.errorText = modem_->LastErrorText();
    HangUpTwice();
}

}  // namespace vendrix
