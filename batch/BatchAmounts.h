#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// Amounts inside the server are whole-cent digit strings; BATCH rows hold two-decimal text.

// The value of a whole-cent text: an optional leading "-" then digits ("" -> 0); reading stops
// at the first other character.
std::int64_t SignedCents(const std::string& cents);

// Two-decimal text with at least one digit before the point: 1234 -> "12.34", 5 -> "0.05",
// -1000 -> "-10.00".
std::string DecimalFromCents(std::int64_t cents);

// DecimalFromCents(SignedCents(cents)).
inline std::string AmountText(const std::string& cents) { return DecimalFromCents(SignedCents(cents)); }

}  // namespace vendrix
