#include "transaction/RequestText.h"

#include <cstdio>
#include <limits>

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

std::int64_t CentsValue(const std::string& digits) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') continue;
        v = v * 10 + (c - '0');
        if (v > kMax) return kMax;
    }
    return v;
}

std::string AddCents(const std::string& a, const std::string& b) {
    std::int64_t sum = CentsValue(a) + CentsValue(b);
    if (sum > std::numeric_limits<std::int32_t>::max()) sum = std::numeric_limits<std::int32_t>::max();
    char buf[24];
    std::snprintf(buf, sizeof buf, "%d", static_cast<int>(sum));
    return buf;
}

}  // namespace vendrix
