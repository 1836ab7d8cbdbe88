#pragma once
#include <cstdint>
#include <string>

#include "transaction/CRequest.h"

namespace vendrix {

class BatchCounters;

// Check-digit test: from the right, every second digit doubled (a doubled value of 10 or more
// counts as the sum of its digits); valid when the total is a multiple of 10. An empty account,
// or one holding anything but digits, is not valid.
bool LuhnValid(const std::string& account);

// True when the open batch holds 975 items or more and `id` is an operation that adds a row
// (Sale, Return, VoiceAuth, AuthOnly, ZeroAuth, PreAuth, FSASale, debit Sale). A null counter
// object means no batch is known: never full.
bool IsBatchFull(TranCodeId id, const BatchCounters* counters);

}  // namespace vendrix
