#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// Pieces of the reply documents, pure functions.

// Fixed text of a return code from the reply table, or nullptr for a code the table does not
// hold. Codes 100201..100257 give their field caption (without the "Invalid Field - " prefix).
const char* ReturnCodeText(std::int32_t code);

// Code and text an error document shows for `code`: 1501 appends the request's error text to its
// table text, 4003 shows the error text alone, an unknown code becomes 8888; a text ending in
// "Call " gets the processor's name appended, and field codes get "Invalid Field - " in front.
struct ErrorReplyText {
    std::int32_t code = 8888;
    std::string text;
};
ErrorReplyText ErrorTextFor(std::int32_t code, const std::string& errorText);

// Every character but the last four replaced by "X".
std::string MaskAccount(const std::string& account);
// Every character replaced by "X".
std::string MaskExpiry(const std::string& expiry);

}  // namespace vendrix
