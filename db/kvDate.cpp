/*
 * Converts between time_t seconds and "YYYY-MM-DD HH:MM:SS" text, both in local time. Format
 * renders the value through localtime_r and strftime. Parse checks the fixed layout by character
 * position, reads the six numbers with Digits and hands them to mktime.
 */
#include "db/kvDate.h"

#include <cctype>

namespace vendrix {

std::string kvDate::Format(std::time_t seconds) {
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buf[32];
    // strftime returns 0 when the text does not fit, so the result is then empty rather than
    // holding leftover buffer bytes.
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

namespace {
// Reads exactly count decimal digits starting at at, and fails if the text is too short or any of
// them is not a digit; for the text "07" with count 2, out becomes 7.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}
}  // namespace

bool kvDate::Parse(std::string_view text, std::time_t& seconds) {
    // 0123456789012345678
    // YYYY-MM-DD HH:MM:SS
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Only the first 19 characters are checked, so anything after the seconds is accepted and
    // ignored.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':') {
        return false;
    }
    if (!Digits(text, 0, 4, year) || !Digits(text, 5, 2, month) || !Digits(text, 8, 2, day) ||
        !Digits(text, 11, 2, hour) || !Digits(text, 14, 2, minute) || !Digits(text, 17, 2, second)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return false;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies to this local time.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime returns -1 when the time cannot be represented.
    if (t == static_cast<std::time_t>(-1)) return false;
    seconds = t;
    return true;
}

}  // namespace vendrix
