#pragma once
#include <string>

#include "transaction/CRequest.h"

namespace vendrix {

// Where a transaction that must be reversed is queued (the reversal worker implements it).
// AddReversal takes a copy of the request; any thread may call it.
class ReversalSink {
public:
    virtual ~ReversalSink() = default;
    virtual void AddReversal(const CRequest& request, const std::string& reason) = 0;
};

}  // namespace vendrix
