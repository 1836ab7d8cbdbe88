#pragma once
#include <ctime>
#include <string>
#include <string_view>

namespace vendrix {

// Date-time text as the batch tables store it. Pure functions; any thread.
class kvDate {
public:
    // Local calendar time -> "%Y-%m-%d %H:%M:%S".
    static std::string Format(std::time_t seconds);
    // "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DDTHH:MM:SS" (fractional seconds and anything after them
    // ignored), read as local time with daylight saving decided by the C library. False (and
    // `seconds` untouched) when the text is neither layout or names no real date.
    static bool Parse(std::string_view text, std::time_t& seconds);
};

}  // namespace vendrix
