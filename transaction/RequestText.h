#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

// Small text helpers of the request and reply code. All are total: any input, no throw.

// First n characters (all when shorter).
std::string LeftText(const std::string& s, std::size_t n);
// Last n characters (all when shorter).
std::string LastText(const std::string& s, std::size_t n);
// Hex text to bytes, two digits per byte, high nibble first; characters other than 0-9 and A-F
// count as 0 (as the key container reads hex). False for an odd length.
bool HexToBytes(const std::string& hex, std::string& bytes);
// Sum of two digit strings of cents, each read by Money::FromDigitsSaturating, written as
// digits and capped like them at 2^31-1 (the amounts are at most 8 digits).
std::string AddCents(const std::string& a, const std::string& b);

}  // namespace vendrix
