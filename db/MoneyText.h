#pragma once
#include <string>
#include <string_view>

namespace vendrix {

// The text form of a money column as read back from SQLite (which stores 12.50 as the number
// 12.5): empty -> "0.00"; no "." -> ".00" appended; fewer than two digits after the "." ->
// padded with "0"; then leading "+" signs removed. Longer fractions are left as they are. Pure.
std::string NormalizeMoney(std::string_view value);

}  // namespace vendrix
