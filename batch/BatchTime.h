#pragma once
#include <ctime>
#include <string>

namespace vendrix {

// Local-time texts the batch store writes into rows and statements.
std::tm LocalTm(std::time_t when);
std::string MonthDayText(std::time_t when);    // "%m%d"
std::string HourMinuteText(std::time_t when);  // "%H%M"
// ODBC timestamp escapes for statements: "{ ts '%Y-%m-%d %H:%M:%S' }" and the same day at
// "00:00:00".
std::string TimestampEscape(std::time_t when);
std::string DayStartEscape(std::time_t when);

}  // namespace vendrix
