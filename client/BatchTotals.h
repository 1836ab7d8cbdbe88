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

// An amount as the database reads it back, in whole cents: blanks removed, an empty text
// counts as ".00", the fraction cut or zero-padded to two digits, a "-" anywhere makes it
// negative. Other characters are ignored. Pure.
std::int64_t AmountTextToCents(const std::string& text);

// Whole cents as an amount with two decimals: 0 -> "0.00", 5 -> "0.05", -1234 -> "-12.34". Pure.
std::string CentsToAmountText(std::int64_t cents);

}  // namespace vendrix
