/*
 * Small text helpers for request fields: cuts that keep the first or last n characters,
 * hex-to-bytes decoding and cent-string addition, each giving a result for any input.
 */
#include "transaction/RequestText.h"

#include <algorithm>

#include "platform/Money.h"

namespace vendrix {

std::string LeftText(const std::string& s, std::size_t n) { return s.size() <= n ? s : s.substr(0, n); }

std::string LastText(const std::string& s, std::size_t n) {
    return s.size() <= n ? s : s.substr(s.size() - n);
}

namespace {
int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}
}  // namespace

bool HexToBytes(const std::string& hex, std::string& bytes) {
    bytes.clear();
    if (hex.size() % 2 != 0) return false;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>((Nibble(hex[i]) << 4) | Nibble(hex[i + 1])));
    }
    return true;
}

std::string AddCents(const std::string& a, const std::string& b) {
    const Money sum = Money::FromDigitsSaturating(a) + Money::FromDigitsSaturating(b);
    // Caps the sum before writing it: "1000" plus "250" is 1250 cents, under the cap, so "1250" is
    // written.
    return std::min(sum, Money(Money::kMaxDigitsSaturated)).CentDigits();
}

}  // namespace vendrix
