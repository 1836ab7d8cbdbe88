#pragma once

#include "transaction/CRequest.h"

namespace vendrix {

// Whether a sale the host approved must be given back because no batch row will hold it (its
// row could not be written, or no lane is left to be told of it). Only the operations the batch
// records from a host approval owe anything; a Return or a VoiceAuth never reached the host, an
// authorization-only, zero-auth or balance enquiry leaves nothing to settle, and a reversal is
// never reversed. When it is owed, `original` receives the sale as the reversal worker needs it:
// a debit sale as it is, a credit sale with the host's answer as the original's values.
bool ApprovalReversal(const CRequest& approved, CRequest& original);

}  // namespace vendrix
