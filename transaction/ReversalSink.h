#pragma once
#include <string>

#include "transaction/CRequest.h"

namespace vendrix {

// Why a reversal was queued: free text for the "Adding Reversal" log line.
namespace reversal_reason {
constexpr const char* kDialTimeout = "HostTimeoutOnResponse";
constexpr const char* kDatawireError = "of specific error from datawire.";
constexpr const char* kVoided = "Voided Transaction";
constexpr const char* kPreviousFailed = "PreviousReversalFailed";
// A debit sale sent whose answer was lost or unreadable.
constexpr const char* kUncertain = "of uncertain outcome from host.";
// A sale the host approved whose row could not be written.
constexpr const char* kNotRecorded = "Approved but not Recorded";
// A debit sale found in flight when the server started again.
constexpr const char* kInFlight = "DebitSaleInFlightAtRestart";
}  // namespace reversal_reason

// Where a transaction that must be reversed is queued (the reversal worker implements it).
// AddReversal takes a copy of the request; any thread may call it.
class ReversalSink {
public:
    virtual ~ReversalSink() = default;
    virtual void AddReversal(const CRequest& request, const std::string& reason) = 0;
};

}  // namespace vendrix
