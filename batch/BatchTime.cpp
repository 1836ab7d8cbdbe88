/*
 * Formats an epoch time as local-time text for the batch store. Each function goes through
 * LocalTm, which uses the reentrant localtime_r instead of a shared static tm, then prints
 * zero-padded fields into a small stack buffer.
 */
#include "batch/BatchTime.h"

#include <cstdio>

namespace vendrix {

std::tm LocalTm(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

std::string MonthDayText(std::time_t when) {
    const std::tm tm = LocalTm(when);
    char text[16];
    // tm_mon counts from 0, so month index 2 prints as 03; with day 5 the text is 0305.
    std::snprintf(text, sizeof text, "%02d%02d", tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string HourMinuteText(std::time_t when) {
    const std::tm tm = LocalTm(when);
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d", tm.tm_hour, tm.tm_min);
    return text;
}

std::string TimestampEscape(std::time_t when) {
    const std::tm tm = LocalTm(when);
    char text[64];
    // tm_year counts from 1900, hence the added 1900.
    std::snprintf(text, sizeof text, "{ ts '%04d-%02d-%02d %02d:%02d:%02d' }", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string DayStartEscape(std::time_t when) {
    const std::tm tm = LocalTm(when);
    char text[64];
    std::snprintf(text, sizeof text, "{ ts '%04d-%02d-%02d 00:00:00' }", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return text;
}

}  // namespace vendrix
