#include "host/ClientRefGenerator.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace vendrix {

ClientRefGenerator::ClientRefGenerator() : ClientRefGenerator([] { return std::time(nullptr); }) {}

ClientRefGenerator::ClientRefGenerator(Clock clock) : clock_(std::move(clock)) {}

std::string ClientRefGenerator::Next() {
    // The clock is read under the lock too, so two threads crossing midnight cannot set the
    // day back after the other has moved it on.
    MutexLock lock(mutex_);
    const std::time_t now = clock_();
    std::tm local{};
    localtime_r(&now, &local);
    if (!have_epoch_) {
        std::tm base{};
        base.tm_year = 100;  // 2000
        base.tm_mon = 0;
        base.tm_mday = 1;
        base.tm_isdst = -1;
        epoch2000_ = mktime(&base);
        have_epoch_ = true;
    }
    const double seconds = std::difftime(now, epoch2000_);
    const auto day = static_cast<std::int32_t>(std::fabs(std::trunc(seconds / 86400.0)));

    if (day != day_) {
        day_ = day;
        counter_ = (day % 10) * 100000 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    }
    ++counter_;
    if (counter_ > 999999) counter_ = 1;
    char text[32];
    std::snprintf(text, sizeof text, "%07dV000500", static_cast<int>(counter_));
    return text;
}

}  // namespace vendrix
