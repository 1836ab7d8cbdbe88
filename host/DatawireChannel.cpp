/*
 * Runs Datawire exchanges over a SecureChannel. A Build call stores the request text, and the
 * matching Exchange call sends it, waits for the answer and reads what it needs from the response.
 * Every exchange goes through Prologue, which sends, receives and sorts out HTTP and Datawire
 * error codes; ParsePayload and BadResponse handle what follows. session_context_ is set by an
 * initiating exchange and written into later session and terminate requests when those are built.
 * The WithRetry variants repeat a failed exchange once when its code is retryable, after the host
 * list has moved on.
 */
#include "host/DatawireChannel.h"

#include "host/DatawireMessages.h"
#include "host/HostList.h"
#include "platform/TextWiper.h"

namespace vendrix {

DatawireChannel::DatawireChannel(const SecurityProvider& provider, const ParameterHolder& parameters,
                                 HostList* hosts, Event& shutdown, const TickSource& ticks, ServerLog& log)
    : SecureChannel(provider, parameters, shutdown, ticks, log),
      parameters_(parameters),
      hosts_(hosts),
      response_timeout_ms_(datawire::kResponseTimeoutMs) {}

// The request text is wiped both when it is replaced and on destruction, because it carries the
// transaction payload.
DatawireChannel::~DatawireChannel() { WipeText(request_text_); }

void DatawireChannel::SetRequestText(std::string text) {
    WipeText(request_text_);
    request_text_ = std::move(text);
}

namespace {
// A fresh parameter snapshot is taken on each build, so a parameter change shows up in the next
// request built.
DatawireIdentity Identity(const ParameterHolder& holder) {
    return DatawireIdentity::FromParameters(holder.Snapshot());
}
}  // namespace

void DatawireChannel::BuildDiscoveryRequest() { SetRequestText(DatawireDiscoveryRequestText(HostName())); }

void DatawireChannel::BuildPingRequest(const std::string& client_ref) {
    SetRequestText(DatawirePingRequestText(HostName(), Identity(parameters_), client_ref, ServiceId()));
}

void DatawireChannel::BuildTransactionRequest(const std::string& payload, const std::string& client_ref) {
    SetRequestText(
        DatawireTransactionRequestText(HostName(), Identity(parameters_), client_ref, ServiceId(), payload));
}

void DatawireChannel::BuildInitiateSessionRequest(const std::string& payload, const std::string& client_ref) {
    SetRequestText(DatawireInitiateSessionRequestText(HostName(), Identity(parameters_), client_ref, payload));
}

void DatawireChannel::BuildSessionTransactionRequest(const std::string& payload, const std::string& client_ref) {
    // The stored session context is written into the text now, so it must already be set by a
    // successful initiating exchange.
    SetRequestText(DatawireSessionTransactionRequestText(HostName(), Identity(parameters_), client_ref,
                                                          session_context_, payload));
}

void DatawireChannel::BuildTerminateSessionRequest(const std::string& client_ref) {
    SetRequestText(DatawireTerminateSessionRequestText(HostName(), Identity(parameters_), client_ref, session_context_));
}

bool DatawireChannel::IsResponseComplete() {
    // Also sets connection_close_ from the response received so far.
    return vendrix::IsResponseComplete(ReceivedText(), connection_close_);
}

bool DatawireChannel::IsResponseTooLarge() {
    if (SecureChannel::IsResponseTooLarge()) return true;
    // The size the response announces is checked as well, so an oversized answer is refused before
    // all of it has arrived.
    const long long announced = AnnouncedContentLength(ReceivedText());
    return announced > static_cast<long long>(kMaxResponseSize);
}

DatawireResult DatawireChannel::Prologue(bool record_datawire_error) {
    if (!SendEncrypted(request_text_)) return DatawireResult::Failure();
    // Once the request is out, a stopping server may still take the answer (within the
    // response time): the worker then records the approval, or reverses it.
    AwaitAnswer(answer_outlives_stop_);
    // A result below 1 counts as no answer at all.
    const int received = ReceiveResponse(response_timeout_ms_);
    // The waiting mode set just above is turned off again, whatever the receive returned.
    AwaitAnswer(false);
    if (received < 1) return DatawireResult::Failure();

    const DatawirePrologue p = CheckDatawirePrologue(ReceivedText());
    switch (p.kind) {
        case DatawirePrologue::Kind::HttpStatus:
            // The HTTP status is added to the text of the error already recorded, and that error's
            // code is kept.
            SetLastError(LastErrorCode(), LastErrorText() + " HTTP:" + std::to_string(p.http_status));
            return DatawireResult::Failure();
        case DatawirePrologue::Kind::DatawireError:
            // ExchangeTerminate passes false, so a failed terminate leaves both the last error and
            // datawire_error_ untouched.
            if (record_datawire_error) {
                SetLastError(p.code, DatawireErrorText(p.code));
                datawire_error_ = true;
            }
            // The Datawire code is returned either way, so the retry logic can judge it.
            return DatawireResult::Failure(p.code);
        case DatawirePrologue::Kind::Ok:
            break;
    }
    return DatawireResult::Success();
}

DatawireResult DatawireChannel::BadResponse() {
    SetLastError(datawire::kBadResponse, DatawireErrorText(datawire::kBadResponse));
    datawire_error_ = true;
    return DatawireResult::Failure(datawire::kBadResponse);
}

DatawireResult DatawireChannel::ParsePayload() {
    const std::string payload = ElementText(ReceivedText(), "Payload");
    // A missing or empty Payload element counts as a bad response.
    if (payload.empty()) return BadResponse();
    response_payload_ = PayloadUnescape(payload);
    return DatawireResult::Success();
}

DatawireResult DatawireChannel::ExchangeDiscovery(HostTexts& hosts) {
    response_payload_.clear();
    const DatawireResult r = Prologue(true);
    if (!r.ok) return r;
    // Discovery reads URLs from the whole response text rather than from a payload.
    const std::vector<std::string> urls = DiscoveryUrls(ReceivedText());
    if (urls.empty()) return BadResponse();
    // URLs fill the host slots in order, up to whichever of the two runs out first: three URLs
    // into two slots fill both and drop the third.
    for (std::size_t i = 0; i < hosts.size() && i < urls.size(); ++i) hosts[i] = urls[i];
    return DatawireResult::Success();
}

DatawireResult DatawireChannel::ExchangePing(std::int32_t& transaction_ms) {
    const DatawireResult r = Prologue(true);
    if (!r.ok) return r;
    transaction_ms = DecimalValue(ElementText(ReceivedText(), "TransactionTimeMs"));
    // A reported transaction time below 1 is treated as a bad response.
    if (transaction_ms < 1) return BadResponse();
    return DatawireResult::Success();
}

DatawireResult DatawireChannel::ExchangeTransaction() {
    response_payload_.clear();
    const DatawireResult r = Prologue(true);
    if (!r.ok) return r;
    return ParsePayload();
}

DatawireResult DatawireChannel::ExchangeSession(bool initiate) {
    response_payload_.clear();
    // A new session starts from an empty context, so a failed initiate leaves no stale context
    // behind.
    if (initiate) session_context_.clear();
    DatawireResult r = Prologue(true);
    if (!r.ok) return r;
    r = ParsePayload();
    // Only an initiating exchange reads SessionContext; later session exchanges keep the one
    // already stored.
    if (!r.ok || !initiate) return r;
    session_context_ = ElementText(ReceivedText(), "SessionContext");
    if (session_context_.empty()) return BadResponse();
    return r;
}

DatawireResult DatawireChannel::ExchangeTerminate() {
    // Only the prologue matters here; a terminate's response body is not read.
    const DatawireResult r = Prologue(false);
    if (!r.ok) return r;
    return DatawireResult::Success();
}

bool DatawireChannel::IsRetryable(std::int32_t code) {
    if (!IsRetryableDatawireCode(code)) return false;
    // The check has a side effect: a retryable code also advances the host list, when there is
    // one.
    if (hosts_ != nullptr) hosts_->Advance();
    return true;
}

DatawireResult DatawireChannel::ExchangeTransactionWithRetry(bool retry_allowed) {
    DatawireResult r = ExchangeTransaction();
    // There is at most one retry. When retry_allowed is false, IsRetryable is never called, so the
    // host list does not move.
    if (!r.ok && retry_allowed && IsRetryable(r.code)) r = ExchangeTransaction();
    return r;
}

DatawireResult DatawireChannel::ExchangeSessionWithRetry(bool initiate, bool retry_allowed) {
    DatawireResult r = ExchangeSession(initiate);
    if (!r.ok && retry_allowed && IsRetryable(r.code)) r = ExchangeSession(initiate);
    return r;
}

DatawireResult DatawireChannel::ExchangeTerminateWithRetry(bool retry_allowed) {
    DatawireResult r = ExchangeTerminate();
    if (!r.ok && retry_allowed && IsRetryable(r.code)) r = ExchangeTerminate();
    return r;
}

}  // namespace vendrix
