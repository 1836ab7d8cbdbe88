#include "client/ClientSession.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "client/BatchTotals.h"
#include "client/LoginMessage.h"
#include "client/WSServer.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "crypto/Hex.h"
#include "log/RequestMasking.h"
#include "log/OutsideText.h"
#include "log/ServerLog.h"
#include "platform/ControlChars.h"
#include "platform/Event.h"
#include "transaction/BatchCounters.h"
#include "transaction/CmdResponseBuilder.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

namespace {

constexpr const char* kGreetingText = "CONNECTED to KLT_IP! -- Password ?";
constexpr const char* kProductVersion = "CT 5.20";
constexpr std::int32_t kServerVersionCode = 500000;
constexpr int kQueuedPrefix = 45;
constexpr std::size_t kChallengeBytes = 16;
constexpr std::size_t kLoginKeyBuffer = 256;

// Session answers: code and text.
constexpr const char* kText2002 = "Login Failed! -- Disconnecting.";
constexpr const char* kText2003 = "System going off line - please try again later...";
constexpr const char* kText2004 = "****Disconnecting****";
constexpr const char* kText2006 = "REFUSED - Max Connections (Failed)";
constexpr const char* kText2007 = "Invalid Request.";
constexpr const char* kText2009 = "Password Failed!(Client/Server) -- Disconnecting.";
constexpr const char* kText2010 = "Password Failed!(Challenge/Response) -- Disconnecting.";
constexpr const char* kText2020 = "Requires VUZUvuduzO Upgrade to 3.xx or Above. - Failed! -- Disconnecting.";
constexpr const char* kText2022 = "Critical Stop Condition Detected -- Failed.";
constexpr const char* kText4015 = "Batch Settlement in Progress.";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool IsFinished(RequestState state) {
    switch (state) {
        case RequestState::Declined:
        case RequestState::Recorded:
        case RequestState::Cancelled:
        case RequestState::HostFailed:
        case RequestState::Failed:
        case RequestState::BatchFailed:
            return true;
        default:
            return false;
    }
}

// What wakes the session for one of its entries: a state it answers from, Answered (an abort
// the dispatcher answered, to be released), or the entry leaving. The hand-overs in between do
// not, nor do the session's own moves (it marks and removes its entries itself).
constexpr RequestRegistry::StateMask kRequestWatch =
    RequestRegistry::StateBit(RequestState::Declined) | RequestRegistry::StateBit(RequestState::Recorded) |
    RequestRegistry::StateBit(RequestState::Cancelled) | RequestRegistry::StateBit(RequestState::HostFailed) |
    RequestRegistry::StateBit(RequestState::Failed) | RequestRegistry::StateBit(RequestState::BatchFailed) |
    RequestRegistry::StateBit(RequestState::Answered) | RequestRegistry::kLeft;
constexpr RequestRegistry::StateMask kMarkerWatch =
    RequestRegistry::StateBit(RequestState::DbCheckDone) | RequestRegistry::kLeft;

bool IsExclusiveKind(RequestKind kind) {
    return kind == RequestKind::Exclusive || kind == RequestKind::ExclusiveRejected;
}

// Operations a lane may ask for; the internal reversal numbers are not among them.
bool IsKnownOperation(TranCodeId id) {
    return id >= TranCodeId::Sale && id <= kLastTranCode && id != TranCodeId::DebitReversal &&
           id != TranCodeId::CreditReversal;
}

}  // namespace

ClientSession::ClientSession(const SessionContext& context) : ctx_(context) {}

bool ClientSession::GoingOffLine() const { return Server() != nullptr && Server()->IsGoingOffLine(); }

RequestContext ClientSession::MakeRequestContext(const ParameterStore& parameters) const {
    RequestContext rc;
    rc.crypto = &ctx_.crypto;
    rc.counters = &ctx_.counters;
    rc.log = &ctx_.log;
    rc.merchantId = parameters.Value(kMerchantId);
    rc.terminalId = parameters.Value(kTerminalId);
    rc.merchantCategory = parameters.Value(kMerchantCategory);
    rc.useToken = parameters.Value(kUseToken);
    return rc;
}

// ---- sending ------------------------------------------------------------------------------

bool ClientSession::SendFrame(const std::string& frame, bool error_as_warning) {
    const int sent = SendText(frame);
    const bool ok = sent >= 0 && static_cast<std::size_t>(sent) == frame.size();
    const std::string logged = error_as_warning ? ReplaceAll(frame, "Error", "Warning") : frame;
    if (ok) {
        ctx_.log.Log("[%s] sent to %s", logged.c_str(), label_.c_str());
    } else {
        ctx_.log.Log("[%s] sent to %s ** FAILED ** ", logged.c_str(), label_.c_str());
    }
    return ok;
}

bool ClientSession::SendAnswer(std::int32_t code, char status, const std::string& text, const std::string& trace,
                               bool error_as_warning) {
    CmdResponseBuilder builder;
    builder.Set(code, status, text, trace);
    return SendFrame(CRequest::FrameReply(builder.Standalone(), false), error_as_warning);
}

// ---- greeting and login -------------------------------------------------------------------

bool ClientSession::Begin() {
    scratch_.clear();
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &PeerAddress().sin_addr, address, sizeof address);
    char label[INET_ADDRSTRLEN + 16];
    std::snprintf(label, sizeof label, "%s:%04d", address, SocketHandle());
    label_ = label;

    if (GoingOffLine()) {
        SendAnswer(2003, 'E', kText2003, "");
        return false;
    }
    ctx_.log.Log("Socket Connect from %s", label_.c_str());

    if (!ctx_.crypto.Random(kChallengeBytes, challenge_)) {
        // The session goes on; the lane's answer will simply not match.
        ctx_.log.Log("Random Buffer Generator Failed!!!");
    }
    const std::string greeting = std::string(kGreetingText) + ctx_.crypto.PublicKeyText() + ctl::RS +
                                 HexEncode(challenge_, kChallengeBytes) + ctl::US;
    SendAnswer(0, 'S', greeting, "");
    return true;
}

int ClientSession::Login(std::string& client_answer) {
    client_answer.clear();
    const Tick start = ctx_.ticks.Now();
    std::string text;
    char buffer[kReceiveChunk + 1];
    for (;;) {
        if (!IsAlive()) return kLoginFailed;
        if (TickExpired(start, ctx_.ticks.Now(), ctx_.timings.login_deadline_ms)) return kLoginFailed;
        const int got = ReceiveWithin(buffer, kReceiveChunk, ctx_.timings.receive_wait_ms);
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        if (GoingOffLine()) {
            SendAnswer(2003, 'E', kText2003, "");
            return kLoginOffLine;
        }
        // A login longer than any request is not collected further; it is judged as it stands.
        if (text.find(ctl::ETX) != std::string::npos || text.size() >= kMaxMessage) break;
        if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::size_t etx = text.find(ctl::ETX);
    if (etx == std::string::npos) etx = text.size();
    // The fields are looked up in everything collected; the password is the text just before
    // the first ETX.
    const LoginMessage login = ParseLoginMessage(text);
    if (!login.has_answer) return kLoginChallenge;

    const bool alternate = login.use_alternate_key;
    auto encrypt = [&](unsigned char* data, std::size_t& length) {
        return alternate ? ctx_.crypto.EncryptC(data, length, kLoginKeyBuffer)
                         : ctx_.crypto.EncryptA(data, length, kLoginKeyBuffer);
    };

    unsigned char block[kLoginKeyBuffer] = {};
    std::copy(challenge_, challenge_ + kChallengeBytes, block);
    std::size_t length = kChallengeBytes;
    if (!encrypt(block, length)) {
        ctx_.log.Log("Encryption failed on Random Block!!!");
        return kLoginChallenge;
    }
    if (!ChallengeAnswerMatches(login.answer, std::string(reinterpret_cast<const char*>(block), length))) {
        return kLoginChallenge;
    }

    if (login.has_client_challenge) {
        const std::string decoded = DecodeClientChallenge(login.client_challenge);
        unsigned char proof[kLoginKeyBuffer] = {};
        std::copy(decoded.begin(), decoded.end(), proof);
        std::size_t proof_length = decoded.size();
        if (encrypt(proof, proof_length)) {
            client_answer = HexEncode(proof, proof_length);
        } else {
            // The lane gets no proof and will not trust this server; the clear block is not echoed.
            ctx_.log.Log("Encryption failed on Random Block!!!");
        }
    }

    const ParameterStore parameters = ctx_.parameters.Snapshot();
    if (parameters.Value(kUsePassword) == "Y" &&
        !LoginPasswordMatches(text, etx, parameters.Value(kPassword))) {
        return kLoginPassword;
    }
    return login.has_client_challenge ? kLoginAccepted : kLoginOldClient;
}

void ClientSession::AnswerLoginFailure(int result) {
    switch (result) {
        case kLoginFailed:
            SendAnswer(2002, 'E', kText2002, "", true);
            break;
        case kLoginPassword:
            SendAnswer(2009, 'E', kText2009, "");
            break;
        case kLoginChallenge:
            SendAnswer(2010, 'E', kText2010, "");
            break;
        case kLoginOldClient:
            SendAnswer(2020, 'E', kText2020, "");
            break;
        default:  // off line: already answered
            break;
    }
}

void ClientSession::RunNormalSession() {
    if (!Begin()) return;
    std::string client_answer;
    const int result = Login(client_answer);
    if (result != kLoginAccepted) {
        AnswerLoginFailure(result);
        return;
    }
    if (ctx_.critical_stop.IsSet()) {
        SendAnswer(2022, 'E', kText2022, "");
        return;
    }
    // The idle period runs from the moment the lane learns it is logged in.
    idle_start_ = ctx_.ticks.Now();
    SendAnswer(2000, 'S', std::string("Login Verified.") + ctl::RS + client_answer + ctl::US, "");
    RequestLoop();
}

void ClientSession::RunRefusedSession() {
    if (!Begin()) return;
    std::string client_answer;
    const int result = Login(client_answer);
    if (result == kLoginAccepted) {
        SendAnswer(2006, 'E', kText2006, "");
    } else {
        AnswerLoginFailure(result);
    }
}

// ---- request loop -------------------------------------------------------------------------

int ClientSession::ReceiveForLoop(char* buffer, int size) {
    if (pending_.empty()) return ReceiveWithin(buffer, size, ctx_.timings.receive_wait_ms);
    // With requests outstanding, a change to one of them ends the wait at once, so a finished
    // reply goes out without waiting for the lane or for a polling period.
    std::uint32_t wait = ctx_.timings.receive_wait_ms;
    if (ctx_.timings.reply_poll_ms != 0) wait = std::min(wait, ctx_.timings.reply_poll_ms);
    switch (wake_->WaitWith(SocketHandle(), wait)) {
        case 1:
        case -1:  // the receive reports the socket's error
            return ReceiveWithin(buffer, size, 0);
        default:  // notified or period over: look at the replies
            return 0;
    }
}

void ClientSession::RequestLoop() {
    std::string message;
    message.reserve(1024);
    char buffer[kReceiveChunk + 1];
    for (;;) {
        const int got = ReceiveForLoop(buffer, kReceiveChunk);
        if (got > 0) {
            for (int i = 0; i < got; ++i) {
                if (buffer[i] != ctl::ETX) message.push_back(buffer[i]);
                if (buffer[i] == ctl::ETX || message.size() >= kMaxMessage) {
                    HandleMessage(message);
                    message.clear();
                    idle_start_ = ctx_.ticks.Now();
                }
            }
        } else {
            if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            DeliverReplies();
            ReleaseAnswered();
            if (TickExpired(idle_start_, ctx_.ticks.Now(), ctx_.timings.idle_ms)) {
                DrainPending();
                break;
            }
        }
        if (!IsAlive()) {
            DrainPending();
            break;
        }
        if (GoingOffLine()) {
            // What the host approved is answered once recorded, before the lane hears that the
            // server leaves: a lane that retried an unanswered sale would be charged twice.
            AnswerApprovedBeforeLeaving();
            SendAnswer(2003, 'E', kText2003, "");
            break;
        }
    }
    if (IsAlive()) SendAnswer(2004, 'E', kText2004, "");
}

void ClientSession::HandleMessage(const std::string& text) {
    const ParameterStore parameters = ctx_.parameters.Snapshot();
    const RequestContext rc = MakeRequestContext(parameters);

    CRequest request;
    request.clientLabel = label_;
    request.SetRequest(text, rc);
    const std::string masked = LaneTextForLog(request.RenderForLog());
    ctx_.log.Log("Request ->[%s] from %s", masked.c_str(), label_.c_str());

    if (request.kind == RequestKind::Rejected || request.kind == RequestKind::ExclusiveRejected) {
        SendFrame(request.BuildErrorReply(rc));
        return;
    }
    if (request.kind == RequestKind::Abort) {
        // Cancels this lane's queued requests; the abort itself is never answered.
        request.state = RequestState::Queued;
        Submit(request);
        return;
    }
    if (request.tranCodeId == TranCodeId::BatchClose && ctx_.critical_stop.IsSet()) {
        // A lane logged in before the stop must not upload a batch the host may already hold.
        SendAnswer(2022, 'E', kText2022, request.traceText);
        return;
    }
    if (request.tranCodeId == TranCodeId::BatchSummary) {
        AnswerBatchSummary(request, rc);
        return;
    }
    if (request.tranCodeId == TranCodeId::ServerVersion) {
        AnswerServerVersion(request, rc);
        return;
    }
    if (!IsKnownOperation(request.tranCodeId)) {
        SendAnswer(2007, 'E', kText2007, request.traceText);
        return;
    }

    char queued[32];
    std::snprintf(queued, sizeof queued, "Queued:%03d:%03d", kQueuedPrefix, ctx_.registry.Count());
    SendAnswer(0, 'S', queued, request.traceText);
    request.state = RequestState::Queued;

    if (request.kind == RequestKind::Exclusive) {
        // A batch operation waits in the registry until every earlier request has left it.
        if (ctx_.registry.AddExclusive(request, wake_, kRequestWatch) == RequestRegistry::kRefused) {
            SendAnswer(4015, 'E', kText4015, request.traceText);
        } else {
            pending_.push_back(request.requestId);
            if (ctx_.dispatch) ctx_.dispatch();
        }
        return;
    }
    Submit(request);
}

void ClientSession::AnswerServerVersion(CRequest& request, const RequestContext& rc) {
    CmdResponseBuilder builder;
    builder.Set(kServerVersionCode, 'S', kProductVersion, request.traceText);
    const std::string version(kProductVersion);
    std::string doc = "<?xml version=\"1.0\"?>\r\n<RStream>\r\n";
    doc += builder.Embedded();
    doc += "\t<ServerVersion>\r\n";
    doc += "\t\t<ProductName>Vendrix 5.20</ProductName>\r\n";
    doc += "\t\t<ProductClass>Terminal Based</ProductClass>\r\n";
    doc += "\t\t<Provider>FDMS IPN North (CardNet)</Provider>\r\n";
    doc += "\t\t<ProductVersion>" + version.substr(version.size() > 7 ? version.size() - 7 : 0) +
           "</ProductVersion>\r\n";
    doc += "\t</ServerVersion>\r\n";
    doc += "</RStream>\r\n";

    std::string blob;
    std::string hex;
    if (HexDecode(request.sessionKey, blob) && ctx_.crypto.EncryptWithBlob(blob, doc, hex)) {
        SendFrame(CRequest::FrameReply(hex, true));
        return;
    }
    request.returnCode = 4020;
    SendFrame(request.BuildErrorReply(rc));
}

void ClientSession::AnswerBatchSummary(CRequest& request, const RequestContext& rc) {
    const BatchTotals totals = ReadBatchTotals(ctx_.database_path);
    switch (totals.code) {
        case 0:
            break;
        case 2011:
            SendAnswer(2011, 'E', "Internal Server Error!  CALL PROVIDER. - " + totals.error + ".", request.traceText);
            return;
        case 5556:
            SendAnswer(5556, 'E', "Error!! - " + totals.error + ".", request.traceText);
            return;
        default:
            SendAnswer(5558, 'E', "GetFieldValue() Error!! - " + totals.error + ".\r\n", request.traceText);
            return;
    }
    char batch_no[16];
    std::snprintf(batch_no, sizeof batch_no, "%03d", static_cast<int>(ctx_.counters.BatchNumber()));
    request.batchNo = batch_no;
    request.batchItemCount = totals.item_count;
    request.netBatchTotal = totals.net_total;
    SendFrame(request.BuildLocalReply(rc));
}

// The database is first proven writable (the batch writer's scratch write), so that no request
// goes to the host when its approval could not be recorded. The session runs the check itself
// under the writer's lease; when it cannot, it hands the writer a marker it answers with
// DbCheckDone.
void ClientSession::Submit(CRequest& request) {
    const bool abort = request.kind == RequestKind::Abort;

    if (ctx_.check_database) {
        // Refused while a batch operation holds the registry, as the marker would be.
        if (ctx_.registry.IsExclusive()) {
            if (!abort) SendAnswer(4015, 'E', kText4015, request.traceText);
            return;
        }
        std::string error;
        const std::optional<bool> written = ctx_.check_database(error);
        if (written.has_value()) {
            if (!*written) {
                SendAnswer(1501, 'E', error, request.traceText);
                return;
            }
            Enter(request);
            return;
        }
    }

    CRequest marker;
    marker.state = RequestState::DbCheck;
    marker.clientLabel = label_;
    if (ctx_.registry.Add(marker, wake_, kMarkerWatch) == RequestRegistry::kRefused) {
        if (!abort) SendAnswer(4015, 'E', kText4015, request.traceText);
        return;
    }
    const std::int32_t id = marker.requestId;
    pending_.push_back(id);

    // The marker's owner wake-up ends this wait when the batch store answers or the entry leaves.
    for (;;) {
        RequestView view;
        if (!ctx_.registry.View(id, view)) {
            // Removed by someone else (the registry was cleared): nothing will ever answer it.
            DropPending(id);
            return;
        }
        if (view.state == RequestState::DbCheckDone && ctx_.registry.Get(id, marker)) break;
        if (ctx_.shutdown.IsSet()) {
            // The dispatcher has stopped; the marker is withdrawn and the request not entered.
            ctx_.registry.Remove(id, RequestRegistry::By::Owner);
            DropPending(id);
            return;
        }
        wake_->Wait(ctx_.timings.marker_poll_ms);
    }

    const bool written = marker.dbCheckWritten;
    ctx_.registry.MarkAnswered(id, RequestState::DbCheckDone, RequestRegistry::By::Owner);
    ctx_.registry.Remove(id, RequestRegistry::By::Owner);
    DropPending(id);
    if (!written) {
        SendAnswer(1501, 'E', marker.errorText, request.traceText);
        return;
    }
    Enter(request);
}

void ClientSession::Enter(CRequest& request) {
    if (ctx_.registry.Add(request, wake_, kRequestWatch) == RequestRegistry::kRefused) {
        if (request.kind != RequestKind::Abort) SendAnswer(4015, 'E', kText4015, request.traceText);
        return;
    }
    pending_.push_back(request.requestId);
    if (ctx_.dispatch) ctx_.dispatch();
}

// ---- replies ------------------------------------------------------------------------------

void ClientSession::DropPending(std::int32_t id) {
    pending_.erase(std::remove(pending_.begin(), pending_.end(), id), pending_.end());
}

void ClientSession::DeliverReplies() {
    if (pending_.empty()) return;
    ctx_.registry.Views(pending_, scratch_);

    bool have_context = false;
    RequestContext rc;
    for (const RequestView& view : scratch_) {
        if (!IsFinished(view.state)) continue;
        // Finished states are final: the entry is copied out once, to answer it.
        CRequest entry;
        if (!ctx_.registry.Get(view.requestId, entry) || entry.state != view.state) continue;
        if (!have_context) {
            rc = MakeRequestContext(ctx_.parameters.Snapshot());
            have_context = true;
        }
        switch (entry.state) {
            case RequestState::Declined:
            case RequestState::Recorded:
                // The worker or the batch writer normally stored the reply already.
                if (entry.GetReply().empty()) entry.BuildReply(std::string(), rc);
                break;
            case RequestState::Cancelled:
                entry.returnCode = 1010;
                entry.BuildErrorReply(rc);
                break;
            case RequestState::HostFailed:
                entry.returnCode = 4003;
                entry.BuildErrorReply(rc);
                break;
            default:  // Failed, BatchFailed: the return code is already set
                entry.BuildErrorReply(rc);
                break;
        }
        if (!entry.GetReply().empty()) SendFrame(entry.GetReply());
        ctx_.registry.MarkAnswered(view.requestId, view.state, RequestRegistry::By::Owner);
    }
}

void ClientSession::ReleaseAnswered() {
    if (pending_.empty()) return;
    ctx_.registry.Views(pending_, scratch_);
    std::vector<std::int32_t> still_pending;
    still_pending.reserve(pending_.size());
    for (const std::int32_t id : pending_) {
        const auto found = std::find_if(scratch_.begin(), scratch_.end(),
                                        [id](const RequestView& r) { return r.requestId == id; });
        // An id that left the registry is forgotten too: after the ids wrap it could name
        // another lane's request.
        if (found == scratch_.end()) continue;
        if (found->state == RequestState::Answered) {
            if (IsExclusiveKind(found->kind)) {
                ctx_.registry.RemoveExclusive(id, RequestRegistry::By::Owner);
            } else {
                ctx_.registry.Remove(id, RequestRegistry::By::Owner);
            }
            continue;
        }
        still_pending.push_back(id);
    }
    pending_.swap(still_pending);
}

void ClientSession::ReleaseAllPending() {
    ctx_.registry.Views(pending_, scratch_);
    for (const RequestView& entry : scratch_) {
        if (IsExclusiveKind(entry.kind)) {
            ctx_.registry.RemoveExclusive(entry.requestId, RequestRegistry::By::Owner);
        } else {
            // One still at the host or the batch writer stays until its outcome, which then
            // settles it without a lane (an approval is given back).
            ctx_.registry.Withdraw(entry.requestId, RequestRegistry::By::Owner);
        }
    }
    pending_.clear();
}

void ClientSession::AnswerApprovedBeforeLeaving() {
    // The batch writer stops only after the sessions, so an approval is recorded (or reversed)
    // within a scan or two; the drain period bounds the wait should the writer be stuck.
    const Tick start = ctx_.ticks.Now();
    for (;;) {
        DeliverReplies();
        ReleaseAnswered();
        ctx_.registry.Views(pending_, scratch_);
        const bool approved = std::any_of(scratch_.begin(), scratch_.end(), [](const RequestView& view) {
            return view.state == RequestState::Approved;
        });
        if (!approved || TickExpired(start, ctx_.ticks.Now(), ctx_.timings.drain_ms)) break;
        wake_->Wait(ctx_.timings.reply_poll_ms);
    }
    // A batch operation is left to the batch writer as it stands; the rest is given up.
    ctx_.registry.Views(pending_, scratch_);
    for (const RequestView& entry : scratch_) {
        if (!IsExclusiveKind(entry.kind)) ctx_.registry.Withdraw(entry.requestId, RequestRegistry::By::Owner);
    }
    pending_.clear();
}

void ClientSession::DrainPending() {
    const Tick start = ctx_.ticks.Now();
    for (;;) {
        DeliverReplies();
        ReleaseAnswered();
        if (pending_.empty()) return;
        if (GoingOffLine()) {
            AnswerApprovedBeforeLeaving();
            return;
        }
        if (TickExpired(start, ctx_.ticks.Now(), ctx_.timings.drain_ms)) {
            ReleaseAllPending();
            return;
        }
        wake_->Wait(ctx_.timings.reply_poll_ms);
    }
}

}  // namespace vendrix
