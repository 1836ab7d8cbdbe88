/*
 * Implements each Money reading and writing rule as a single pass over the text. The readers
 * differ in where they stop: FromCentDigits and FromDecimal stop at the first unexpected
 * character, while FromDigitsSaturating and FromLooseDecimal scan the whole text and skip what
 * they do not use. The text-to-text helpers work on characters only, so leading zeros and digit
 * counts survive exactly as written.
 */
#include "platform/Money.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace vendrix {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Money Money::FromCentDigits(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (!IsDigit(c)) break;
        // Digits stop being read once value passes max/100, so value*10+9 always fits. Example:
        // "-12a4" stops at "a" and gives -12.
        if (value > std::numeric_limits<std::int64_t>::max() / 100) break;  // far beyond any amount
        value = value * 10 + (c - '0');
    }
    return Money(negative ? -value : value);
}

Money Money::FromDigitsSaturating(std::string_view text) {
    std::int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) continue;
        // Checked after each digit: value was at most kMaxDigitsSaturated before, so value*10+9
        // fits in int64. Example: "$3.99" gives 399, as "$" and "." are skipped.
        value = value * 10 + (c - '0');
        if (value > kMaxDigitsSaturated) return Money(kMaxDigitsSaturated);
    }
    return Money(value);
}

Money Money::FromDecimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    std::int64_t whole = 0;
    // Bounded so that no row text can overflow a sum (far above any batch total).
    constexpr std::int64_t kLimit = 100000000000000LL;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        // Digits past the limit are still consumed but no longer added, so the scan still reaches
        // a following "." and reads the fraction.
        if (whole < kLimit) whole = whole * 10 + (text[i] - '0');
    }
    std::int64_t fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        int digits = 0;
        for (; i < text.size() && IsDigit(text[i]) && digits < 2; ++i, ++digits) {
            fraction = fraction * 10 + (text[i] - '0');
        }
        // Example: "12.5" reads fraction 5 from one digit, made 50, giving 1250; "12.345" keeps
        // "34" and gives 1234, the rest ignored.
        if (digits == 1) fraction *= 10;
    }
    const std::int64_t cents = whole * 100 + fraction;
    return Money(negative ? -cents : cents);
}

Money Money::FromLooseDecimal(std::string_view text) {
    // More digits than this cannot be a batch total; they are ignored rather than overflowing.
    constexpr int kMaxWholeDigits = 15;
    bool negative = false;
    bool in_fraction = false;
    int whole_digits = 0;
    int fraction_digits = 0;
    std::int64_t whole = 0;
    int fraction = 0;
    for (char c : text) {
        // A "-" anywhere counts, and a later "." restarts nothing: "1.2.3" reads whole 1 and
        // fraction 23, giving 123 cents.
        if (c == '-') {
            negative = true;
        } else if (c == '.') {
            in_fraction = true;
        } else if (IsDigit(c)) {
            if (!in_fraction) {
                if (whole_digits < kMaxWholeDigits) whole = whole * 10 + (c - '0');
                ++whole_digits;
            } else if (fraction_digits < 2) {
                fraction = fraction * 10 + (c - '0');
                ++fraction_digits;
            }
        }
    }
    // Pads short fractions: "12.5" gives fraction 50 and 1250 cents; with no "." the fraction 0
    // stays 0.
    while (fraction_digits < 2) {
        fraction *= 10;
        ++fraction_digits;
    }
    const std::int64_t cents = whole * 100 + fraction;
    return Money(negative ? -cents : cents);
}

std::string Money::CentDigits() const { return std::to_string(cents_); }

std::string Money::DecimalText() const {
    const bool negative = cents_ < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(cents_) : static_cast<std::uint64_t>(cents_);
    char text[32];
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%02" PRIu64, negative ? "-" : "", magnitude / 100,
                  magnitude % 100);
    return text;
}

bool Money::IsRequestAmount(std::string_view text) {
    const std::size_t len = text.size();
    // Examples: "-1.23" and ".12" pass; "1.2" fails because its "." is not third from the end. A
    // "-" may stand anywhere and more than once; only the length cap changes.
    if (len < 3 || len > 9) return false;
    bool minus = false;
    int dots = 0;
    for (char c : text) {
        if (c == '-') {
            minus = true;
        } else if (c == '.') {
            ++dots;
        } else if (!IsDigit(c)) {
            return false;
        }
    }
    if (minus && len > 8) return false;
    if (dots != 1) return false;
    return text[len - 3] == '.';
}

std::string Money::RequestAmountDigits(std::string_view text) {
    // Empty text becomes ".00", giving "00"; "-12.34" gives "1234", so the sign is not kept.
    const std::string_view src = text.empty() ? std::string_view(".00") : text;
    std::string out;
    out.reserve(src.size());
    for (char c : src) {
        if (c != '.' && c != '-' && c != '+') out.push_back(c);
    }
    return out;
}

std::string Money::DecimalFromDigits(std::string_view cents) {
    std::string s;
    for (char c : cents) {
        if (c != ' ') s.push_back(c);
    }
    // The sign goes in front of the padded digits, never between them ("-5" is "-0.05").
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.erase(0, 1);
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos) {
        // Example: "1.5" gives decimals "50" and s "150", which becomes "1.50" below.
        std::string decimals = s.substr(dot + 1);
        decimals.resize(2, '0');
        s = s.substr(0, dot) + decimals;
    }
    // Padding to three digits leaves at least one digit before the point: "5" becomes "005" and
    // then "0.05"; "-5" loses its sign here and gets it back as "-0.05".
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    s.insert(s.size() - 2, 1, '.');
    if (negative) s.insert(0, 1, '-');
    return s;
}

std::string Money::NormalizeColumnText(std::string_view value) {
    std::string text(value);
    if (text.empty()) return "0.00";
    const std::size_t point = text.find('.');
    if (point == std::string::npos) {
        text += ".00";
    } else {
        const std::size_t decimals = text.size() - point - 1;
        if (decimals < 2) text.append(2 - decimals, '0');
    }
    // Only leading "+" signs are removed, after padding: "+12.5" becomes "+12.50" and then
    // "12.50".
    const std::size_t first = text.find_first_not_of('+');
    return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace vendrix
