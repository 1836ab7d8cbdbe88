#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// Totals of the open batch for the BatchSummary answer, read on a connection of the caller's
// own (each call opens and closes one). Any thread; nothing is shared between calls.
struct BatchTotals {
    // 0 read; 2011 the database could not be opened; 5556 the query failed; 5558 a column could
    // not be read. `error` then holds the database's message.
    int code = 0;
    std::string error;
    std::string item_count;  // number of open, not held, not voided rows
    std::string net_total;   // purchases + gratuities + cash back, two decimals
};

BatchTotals ReadBatchTotals(const std::string& database_path);

}  // namespace vendrix
