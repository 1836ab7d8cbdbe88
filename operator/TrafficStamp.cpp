/*
 * Formats a time as local time, through the reentrant localtime_r, with a two-digit year taken
 * from tm_year % 100.
 */
#include "operator/TrafficStamp.h"

#include <cstdio>

namespace vendrix {

std::string TrafficStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%02d/%02d/%02d %02d:%02d:%02d] ", local.tm_mon + 1, local.tm_mday,
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

}  // namespace vendrix
