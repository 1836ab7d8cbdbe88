/*
 * Converts between whole-cent digit strings, int64 cent values and two-decimal text.
 */
#include "batch/BatchAmounts.h"

#include <cinttypes>
#include <cstdio>

namespace vendrix {

std::int64_t SignedCents(const std::string& cents) {
    std::size_t i = 0;
    bool negative = false;
    if (i < cents.size() && cents[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t value = 0;
    for (; i < cents.size(); ++i) {
        const char c = cents[i];
        if (c < '0' || c > '9') break;
        // Reading stops once value exceeds INT64_MAX/100, which keeps value*10+digit from
        // overflowing. The digits read so far are returned.
        if (value > INT64_MAX / 100) break;  // far beyond any amount the validator lets through
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

std::string DecimalFromCents(std::int64_t cents) {
    const bool negative = cents < 0;
    // The negation is done in unsigned arithmetic so that INT64_MIN works: its magnitude, 2^63,
    // fits in uint64 but not in int64.
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    char text[32];
    // For example, -5 gives magnitude 5, quotient 0 and remainder 5, and prints as "-0.05".
    std::snprintf(text, sizeof text, "%s%" PRIu64 ".%02" PRIu64, negative ? "-" : "", magnitude / 100, magnitude % 100);
    return text;
}

}  // namespace vendrix
