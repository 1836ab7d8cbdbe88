#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace vendrix::kvtext {

// Small text helpers shared by the SQL translation and the recordset. ASCII case folding only:
// SQL keywords and identifiers handled here are plain ASCII.

std::string LowerCase(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Position of the first `needle` at or after `from`, ignoring case; npos when absent.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);
std::size_t CountNoCase(std::string_view text, std::string_view needle);
// Replace every occurrence (left to right, non-overlapping); returns how many were replaced.
std::size_t ReplaceAll(std::string& text, std::string_view from, std::string_view to);
std::size_t ReplaceAllNoCase(std::string& text, std::string_view from, std::string_view to);
// "[Account]" -> "Account"; also drops a leading "[dbo]." / "dbo." schema prefix.
std::string PlainName(std::string_view name);

}  // namespace vendrix::kvtext
