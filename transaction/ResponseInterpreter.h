#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "config/ParameterStore.h"
#include "transaction/BatchCounters.h"
#include "transaction/CRequest.h"

namespace vendrix {

// Reads the host's answer in a request's `hostResponse` and fills the reply values: approval,
// partial approval, capture, authorization code, AVS/CVV results, acquirer reference data,
// balance, token, indicator positions 2-4, and the batch record number of an approved
// transaction (drawn from the sequence counter). The answer is host input: every field and
// length is checked before use; a short or garbled answer ends as a decline, never a fault.
//
// `hostResponse` is rewritten the way the answer is read: a ZeroAuth AVS-only answer gains its
// approval code, and the additional-data block (which may carry the token) is cut out, so the
// stored answer never holds it.
//
// An interpreter is cheap and holds a reference only; use it on the thread that owns the
// request. The counters are shared and thread-safe.
class ResponseInterpreter {
public:
    enum class Outcome {
        Reply,       // answer with BuildReply("")
        ErrorReply,  // returnCode (and errorText) set: answer with BuildErrorReply
    };

    static constexpr const char* kNoBalanceText = "No Balance returned from Host on Balance Transaction.";
    static constexpr const char* kZeroPartialText = "PARTIAL AUTH FOR $0.00";
    static constexpr const char* kUnreadableAnswerText = "Unreadable Response from Host.";
    static constexpr std::int32_t kUnparsableResponse = 4002;
    static constexpr std::int32_t kHostFailure = 4003;

    explicit ResponseInterpreter(BatchCounters& counters);

    // Interprets without building a reply. `now` gives the month and year used when the
    // answer has none (local time).
    Outcome Interpret(CRequest& request, std::chrono::system_clock::time_point now) const;

    // True when `request.hostResponse` is a partial approval (the request allows one) for more
    // than the request's amount: such an answer is treated as unreadable, and a debit sale that
    // got it must be reversed. Looks at the answer only; changes nothing.
    static bool ApprovesMoreThanAsked(const CRequest& request);

    // Splits an answer into its FS-separated fields (field 1 first).
    static std::vector<std::string> SplitFields(const std::string& text);

private:
    BatchCounters& counters_;
};

// Interprets `hostResponse` and builds the request's reply (BuildReply, or BuildErrorReply for
// a batch operation or a balance inquiry without a balance). Returns the outcome.
ResponseInterpreter::Outcome InterpretResponse(CRequest& request, BatchCounters& counters,
                                               const RequestContext& ctx,
                                               std::chrono::system_clock::time_point now =
                                                   std::chrono::system_clock::now());

// A host answer as the host workers and the dial link read it: a reversal's answer is only
// interpreted (a reversal has no client to answer); any other answer also gets its reply, built
// with the merchant values of `params`. `crypto` and `log` as in RequestContext.
void InterpretHostAnswer(CRequest& request, BatchCounters& counters, const ParameterStore& params,
                         CryptoContext* crypto, ServerLog* log);

}  // namespace vendrix
