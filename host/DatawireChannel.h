#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "host/DatawireResult.h"
#include "host/SecureChannel.h"

namespace vendrix {

class HostList;

// The Datawire transport over a TLS channel: builds the six kinds of request with their HTTP
// head, sends one request per exchange, collects the HTTP response and parses its XML envelope
// into a DatawireResult, keeping the unescaped reply payload and the settlement session context.
//
// Failures set the base's LastErrorCode()/LastErrorText(); Datawire status and ReturnCode errors
// also set DatawireError(), which is never cleared on the same channel. Nothing throws.
//
// Threads: one thread at a time, like its base. The host list (optional; advanced by
// IsRetryable so the next connection goes elsewhere) has its own lock and must outlive the
// channel, as must the provider, the holder, the shutdown event, the tick source and the log.
class DatawireChannel : public SecureChannel {
public:
    using HostTexts = std::array<std::string, 4>;

    DatawireChannel(const SecurityProvider& provider, const ParameterHolder& parameters, HostList* hosts,
                    Event& shutdown, const TickSource& ticks, ServerLog& log);
    ~DatawireChannel() override;  // the request text (card data) is wiped

    // Request builders: each replaces the request text. DID, MID and TID are read from a fresh
    // copy of the parameters; the Host line carries HostName().
    void BuildDiscoveryRequest();
    void BuildPingRequest(const std::string& client_ref);
    void BuildTransactionRequest(const std::string& payload, const std::string& client_ref);
    void BuildInitiateSessionRequest(const std::string& payload, const std::string& client_ref);
    void BuildSessionTransactionRequest(const std::string& payload, const std::string& client_ref);
    void BuildTerminateSessionRequest(const std::string& client_ref);

    // Whether an answer already asked for is still taken (within ResponseTimeout()) once the
    // shutdown event is set. For exchanges whose lost answer nobody could mend: an approval
    // that can only be reversed with the code its answer carries, a settlement's acceptance.
    // Off by default: a stop ends the wait at once.
    void SetAnswerOutlivesStop(bool outlives) { answer_outlives_stop_ = outlives; }

    // Exchanges: send the request text, collect the response (ResponseTimeout()), parse.
    DatawireResult ExchangeDiscovery(HostTexts& hosts);
    DatawireResult ExchangePing(std::int32_t& transaction_ms);
    DatawireResult ExchangeTransaction();
    DatawireResult ExchangeSession(bool initiate);
    DatawireResult ExchangeTerminate();

    // One more run on the same connection when the first failed with a retryable code.
    DatawireResult ExchangeTransactionWithRetry(bool retry_allowed);
    DatawireResult ExchangeSessionWithRetry(bool initiate, bool retry_allowed);
    DatawireResult ExchangeTerminateWithRetry(bool retry_allowed);

    // True for codes worth one more try; then also moves the host list to its next host.
    bool IsRetryable(std::int32_t code);

    bool IsResponseComplete() override;
    // Also refuses a response whose head announces a body over the limit, before it arrives.
    bool IsResponseTooLarge() override;

    std::string ReplyPayload() const { return response_payload_; }
    const std::string& RequestText() const { return request_text_; }
    const std::string& SessionContext() const { return session_context_; }
    bool DatawireError() const { return datawire_error_; }
    bool ConnectionClose() const { return connection_close_; }

    // 35 000 ms unless a test shortens it.
    void SetResponseTimeout(std::uint32_t ms) { response_timeout_ms_ = ms; }
    std::uint32_t ResponseTimeout() const { return response_timeout_ms_; }

private:
    // Send, receive and the checks common to every response. `ok` means the kind-specific part
    // may run. `record_datawire_error` is false for the terminate exchange, which only reports.
    DatawireResult Prologue(bool record_datawire_error);
    DatawireResult BadResponse();
    DatawireResult ParsePayload();
    void SetRequestText(std::string text);  // wipes the earlier one first

    const ParameterHolder& parameters_;
    HostList* hosts_;
    std::uint32_t response_timeout_ms_;
    std::string request_text_;
    std::string response_payload_;
    std::string session_context_;
    bool datawire_error_ = false;
    bool connection_close_ = false;
    bool answer_outlives_stop_ = false;
};

}  // namespace vendrix
