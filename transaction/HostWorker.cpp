#include "transaction/HostWorker.h"

#include <cstdlib>
#include <memory>

#include "config/ParameterStore.h"
#include "host/ClientRefGenerator.h"
#include "host/DatawireMessages.h"
#include "host/HostExchange.h"
#include "host/HostLink.h"
#include "host/HostList.h"
#include "log/OutsideText.h"
#include "log/ServerLog.h"
#include "platform/NoticeQueue.h"
#include "platform/Required.h"
#include "platform/Tick.h"
#include "transaction/ApprovalReversal.h"
#include "transaction/RequestRegistry.h"
#include "transaction/ResponseInterpreter.h"
#include "transaction/ReversalJournal.h"
#include "transaction/ReversalSink.h"

namespace vendrix {
namespace {

constexpr const char* kNoHostLine = "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection.";
constexpr const char* kNoHostText = "No (Discovered)Host To Use for Connection.";
constexpr const char* kUnreadableAnswerText = ResponseInterpreter::kUnreadableAnswerText;
constexpr const char* kDialTimeoutText = "Timeout on  Response (Dial).";
constexpr const char* kDialNotServingText = "Dial Backup Support is not running.";
constexpr std::int32_t kDatabaseErrorCode = 1500;
constexpr int kAuthTraffic = 0;
constexpr int kDialTraffic = 20;


}  // namespace

bool WaitForRegistryOrEvent(const RequestRegistry& registry, std::uint64_t& seen, const Event& event,
                            std::uint32_t period_ms, RequestRegistry::StateMask mask) {
    if (event.IsSet()) return true;
    seen = registry.WaitForChange(seen, period_ms, mask, event);
    return event.IsSet();
}

void ClearHostResults(CRequest& request) {
    request.hostResponse.clear();
    request.hostAuthCode.clear();
    request.hostMonthYear.clear();
    request.transportStatus = 0;
    request.errorText.clear();
    request.responseText.clear();
    request.recordNo.clear();
    request.avsResult.clear();
    request.cvvResult.clear();
    request.balance.clear();
    request.acqRefData.clear();
    request.token.clear();
    request.approved = false;
    request.captured = false;
    request.adminSuccess = false;
    request.partialApproval = false;
    request.adminText.clear();
    request.batchNo.clear();
    request.batchItemCount.clear();
    request.netBatchTotal.clear();
    request.creditPurchaseCount.clear();
    request.creditPurchaseAmount.clear();
    request.creditReturnCount.clear();
    request.creditReturnAmount.clear();
    request.debitPurchaseCount.clear();
    request.debitPurchaseAmount.clear();
    request.debitReturnCount.clear();
    request.debitReturnAmount.clear();
    request.controlNo.clear();
    request.replyText.clear();
}

HostWorker::HostWorker(DispatcherContext& context) : context_(context) {
    Required(context_.log, "DispatcherContext::log");
}

ServerLog& HostWorker::Log() { return *context_.log; }

void HostWorker::PostSending(int kind) {
    if (context_.notices != nullptr) context_.notices->PostSending(kind);
}

void HostWorker::PostReceived(int kind) {
    if (context_.notices != nullptr) context_.notices->PostReceived(kind);
}

bool HostWorker::LineConnected() const {
    return context_.line_connected != nullptr && context_.line_connected->IsSet();
}

int HostWorker::TransportMethod(const ParameterStore& params) {
    const std::string value = params.Value(kTransportMethod);
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '2') return value[0] - '0';
    return 0;
}

bool HostWorker::IsUncertainDatawireError(bool datawire_error, std::int32_t code) {
    if (!datawire_error) return false;
    switch (code % 50000) {
        case 8:
        case 11:
        case 203:
        case 204:
        case 205:
        case 206:
            return true;
        default:
            return false;
    }
}

void HostWorker::QueueReversal(CRequest& request, const char* reason) {
    if (context_.reversals == nullptr) return;
    // The sale's intent entry becomes the reversal's: it is not this worker's to remove any more.
    context_.reversals->AddReversal(request, reason);
    request.journalId = 0;
}

bool HostWorker::AnswerNotRead(bool datawire_error, std::int32_t code) {
    // Without a Datawire status the failure is the transport's; a response whose status or
    // payload could not be found was cut short or garbled on its way back.
    return !datawire_error || code == datawire::kBadResponse || code == datawire::kOtherError;
}

bool HostWorker::IsReadableAnswer(const std::string& response) {
    // A host answer starts with its capture flag and carries a response code in field 2.
    const std::vector<std::string> fields = ResponseInterpreter::SplitFields(response);
    return fields.size() >= 2 && fields[0].size() == 1 && fields[1].size() >= 2;
}

bool HostWorker::JournalIntent(CRequest& request) {
    if (request.tranCodeId != TranCodeId::DebitSale || context_.journal == nullptr || request.journalId != 0)
        return true;
    request.journalId = context_.journal->RecordIntent(request);
    if (request.journalId != 0) return true;
    // Not sent: nothing would reverse it if the answer were lost.
    Log().Log("Reversal Journal Write Error - Debit Sale NOT sent for %s", request.clientLabel.c_str());
    request.state = RequestState::Failed;
    request.returnCode = kDatabaseErrorCode;
    return false;
}

void HostWorker::ForgetIntent(CRequest& request) {
    // Only a debit sale's own intent ends here. A reversal also carries its entry, which only the
    // reversal worker may remove: its failed connect ends an attempt, never the reversal.
    if (request.tranCodeId != TranCodeId::DebitSale) return;
    if (request.journalId == 0 || context_.journal == nullptr) return;
    context_.journal->Remove(request.journalId);
    request.journalId = 0;
}

void HostWorker::Interpret(CRequest& request, const ParameterStore& params) {
    InterpretHostAnswer(request, context_.counters, params, context_.crypto, context_.log);
}

bool HostWorker::Run(CRequest& request) {
    if (!JournalIntent(request)) return Post(RequestState::SentIp, request);
    const ParameterStore params = context_.parameters.Snapshot();
    const int method = TransportMethod(params);
    if (method == 2 || (method == 1 && LineConnected())) return RunDial(request);

    bool go_dial = false;
    RunIp(request, params, go_dial);
    if (go_dial) return RunDial(request);
    return Post(RequestState::SentIp, request);
}

bool HostWorker::Post(RequestState from, const CRequest& request) {
    if (context_.registry.PostHostOutcome(request.requestId, from, request)) {
        // A reversal's approval is the reversal worker's to settle; it has no row.
        if (request.state == RequestState::Approved && context_.record_approved &&
            request.tranCodeId != TranCodeId::DebitReversal && request.tranCodeId != TranCodeId::CreditReversal) {
            context_.record_approved();
        }
        return true;
    }
    // Its entry has gone or was withdrawn: no lane hears of this outcome and the batch writer
    // never sees it. An approval is given back at once, as one whose row cannot be written.
    CRequest original;
    if (request.state == RequestState::Approved && context_.reversals != nullptr &&
        ApprovalReversal(request, original)) {
        Log().Log("Approved Request NOT Recorded (client gone) for %s", request.clientLabel.c_str());
        context_.reversals->AddReversal(original, reversal_reason::kNotRecorded);
    }
    return true;
}

void HostWorker::RunIp(CRequest& request, const ParameterStore& params, bool& go_dial) {
    const bool dial_allowed = TransportMethod(params) != 0;
    HostLink& link = context_.link;

    std::unique_ptr<DatawireChannel> channel;
    HostExchange exchange;
    bool connected = false;
    std::string host;
    const bool have_host = link.Hosts().CurrentHost(host);
    if (!have_host) {
        Log().Log("%s", kNoHostLine);
    } else {
        channel = link.NewChannel(host);
        connected = link.ConnectWithFailover(*channel, exchange);
    }

    if (!connected) {
        if (dial_allowed) {
            go_dial = true;
            return;
        }
        // Nothing reached the host: there is nothing to reverse.
        ForgetIntent(request);
        request.state = RequestState::HostFailed;
        request.errorText = channel != nullptr ? channel->LastErrorText() : std::string();
        if (!have_host || request.errorText.empty()) request.errorText = kNoHostText;
        Log().Log("RESPONSE from CARDNET INTERFACE ->[%s] for %s", HostTextForLog(request.errorText).c_str(),
                  request.clientLabel.c_str());
        return;
    }

    Log().Log("Connected to [%s].", channel->HostName().c_str());
    PostSending(kAuthTraffic);
    // The host message holds card data; only its place is logged.
    Log().Log("SENDING to FDMS -> [%s] for %s", "{Truncated}", request.clientLabel.c_str());

    exchange.client_ref = context_.client_refs.Next();
    // A debit sale is never sent twice: one whose outcome is in doubt is reversed instead.
    const bool debit_sale = request.tranCodeId == TranCodeId::DebitSale;
    const bool retry_allowed = !debit_sale;
    // A stop does not cut off the answer to a credit authorization: without the approval code
    // it carries, an approval could be neither recorded nor reversed. A debit sale cut off is
    // reversed by its trace, and a reversal cut off stays journaled and goes again.
    const bool reversal =
        request.tranCodeId == TranCodeId::DebitReversal || request.tranCodeId == TranCodeId::CreditReversal;
    channel->SetAnswerOutlivesStop(!debit_sale && !reversal);
    if (link.SendTransaction(*channel, exchange, request.hostRequest, retry_allowed)) {
        request.hostResponse = exchange.result.response;
        PostReceived(kAuthTraffic);
        Log().Log("RESPONSE from FDMS ->[%s] for %s", HostTextForLog(request.hostResponse).c_str(),
                  request.clientLabel.c_str());
        // The host said something, but not whether it took the money (or approved more than was
        // asked): answered as unreadable and, for a debit sale, reversed like a lost answer.
        const bool over = ResponseInterpreter::ApprovesMoreThanAsked(request);
        if (over || (debit_sale && !IsReadableAnswer(request.hostResponse))) {
            if (debit_sale) QueueReversal(request, reversal_reason::kUncertain);
            request.state = RequestState::HostFailed;
            request.errorText = kUnreadableAnswerText;
            return;
        }
        Interpret(request, params);
        request.state = request.approved ? RequestState::Approved : RequestState::Declined;
        // An approved sale's intent is cleared by the batch writer with its row; a declined one ends here.
        if (!request.approved) ForgetIntent(request);
        return;
    }

    request.transportStatus = exchange.result.error_code;
    if (debit_sale) {
        if (IsUncertainDatawireError(exchange.result.datawire_error, exchange.result.error_code)) {
            QueueReversal(request, reversal_reason::kDatawireError);
        } else if (AnswerNotRead(exchange.result.datawire_error, exchange.result.error_code)) {
            // Sent, but the answer was lost on the way (time-out, reset, closed, TLS failure) or
            // came back incomplete: the host may have approved it.
            QueueReversal(request, reversal_reason::kUncertain);
        } else {
            // Datawire refused it with a status of its own: it never reached the host.
            ForgetIntent(request);
        }
    }
    request.state = RequestState::HostFailed;
    request.errorText = exchange.result.error_text;
    Log().Log("RESPONSE from DATAWIRE ->[%s] for %s", HostTextForLog(request.errorText).c_str(),
              request.clientLabel.c_str());
}

bool HostWorker::DialServing(std::string& why) const {
    if (!context_.dial_serving || context_.dial_serving(why)) return true;
    if (why.empty()) why = kDialNotServingText;
    return false;
}

bool HostWorker::RunDial(CRequest& request) {
    const std::int32_t id = request.requestId;
    std::string why;
    if (!DialServing(why)) {
        // Nothing would take it: failed now, not after the session gave up on it.
        ForgetIntent(request);  // not sent
        request.state = RequestState::HostFailed;
        request.errorText = why;
        Log().Log("RESPONSE from CARDNET INTERFACE ->[%s] for %s", HostTextForLog(why).c_str(),
                  request.clientLabel.c_str());
        return Post(RequestState::SentIp, request);
    }
    request.retryAllowed = LineConnected() ? 1 : 0;
    request.state = RequestState::WaitingDial;
    context_.registry.HandToDial(id, RequestState::SentIp, request);
    PostSending(kDialTraffic);

    bool posted = false;
    std::uint64_t seen = context_.registry.Generation();
    Tick handed = TickNow();
    for (;;) {
        // Wakes when the dial link answers, at the latest after one poll period.
        if (WaitForRegistryOrEvent(context_.registry, seen, context_.shutdown, context_.timings.dial_poll_ms)) {
            break;  // shutting down: the entry stays the dial link's
        }
        RequestView view;
        if (!context_.registry.View(id, view)) break;  // abandoned by its session
        const RequestState answer = view.state;
        if (answer != RequestState::DialResponse && answer != RequestState::DialFailed &&
            answer != RequestState::DialTimeout) {
            const bool serving = DialServing(why);
            if (serving && !TickExpired(handed, TickNow(), context_.timings.dial_answer_ms)) continue;
            if (TakeBackFromDial(request, serving ? std::string(kDialTimeoutText) : why)) {
                posted = true;
                break;
            }
            continue;  // the dial link answered meanwhile: that answer counts
        }
        // The dial link stored the answer (and, when delivered, its interpretation) in the entry.
        if (!context_.registry.Get(id, request)) break;
        if (answer == RequestState::DialResponse) {
            if (ResponseInterpreter::ApprovesMoreThanAsked(request)) {
                // Approved for more than was asked: unreadable, and a debit sale is reversed.
                if (request.tranCodeId == TranCodeId::DebitSale) QueueReversal(request, reversal_reason::kUncertain);
                request.approved = false;
                request.state = RequestState::HostFailed;
                request.errorText = kUnreadableAnswerText;
            } else {
                request.state = request.approved ? RequestState::Approved : RequestState::Declined;
                if (!request.approved) ForgetIntent(request);
            }
            posted = Post(answer, request);
            break;
        }
        bool reversed = false;
        if (answer == RequestState::DialTimeout && request.tranCodeId == TranCodeId::DebitSale) {
            QueueReversal(request, reversal_reason::kDialTimeout);
            Log().Log("RESPONSE (reverse handler)from CARDNET (Dial) INTERFACE ->[%s] for %s",
                      HostTextForLog(request.errorText).c_str(), request.clientLabel.c_str());
            reversed = true;
        }
        // A sale being reversed must not be sent again: the reversal would undo the retry.
        if (!reversed && request.retryAllowed == 0) ForgetIntent(request);  // failed, not sent
        bool give_up = request.retryAllowed == 0 || reversed;
        if (!give_up) {
            request.retryAllowed = 0;
            give_up = context_.shutdown.Wait(context_.timings.dial_retry_wait_ms);
        }
        if (give_up) {
            request.state = RequestState::HostFailed;
            posted = Post(answer, request);
            break;
        }
        ClearHostResults(request);
        request.state = RequestState::WaitingDial;
        context_.registry.HandToDial(id, answer, request);
        handed = TickNow();
        PostSending(kDialTraffic);
    }
    PostReceived(kDialTraffic);
    return posted;
}

bool HostWorker::TakeBackFromDial(CRequest& request, const std::string& why) {
    CRequest failed = request;
    failed.state = RequestState::HostFailed;
    failed.errorText = why;
    // Only while it still waits: an answer the dial link posted first wins.
    if (!context_.registry.PostHostOutcome(request.requestId, RequestState::WaitingDial, failed)) return false;
    request.state = failed.state;
    request.errorText = why;
    Log().Log("RESPONSE from CARDNET (Dial) INTERFACE ->[%s] for %s", HostTextForLog(why).c_str(),
              request.clientLabel.c_str());
    // The dial link may have been sending it (a link that stops does so mid-exchange too).
    if (request.tranCodeId == TranCodeId::DebitSale) QueueReversal(request, reversal_reason::kDialTimeout);
    return true;
}

}  // namespace vendrix
