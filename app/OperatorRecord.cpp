#include "app/OperatorRecord.h"

#include <cstdio>

namespace vendrix {

std::string OperatorRecord::TrafficStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "[%02d/%02d/%02d %02d:%02d:%02d] ", local.tm_mon + 1, local.tm_mday,
                  local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

void OperatorRecord::SetTitle(const std::string& text) {
    MutexLock lock(mutex_);
    title_ = text;
}

void OperatorRecord::AddTrafficLine(const std::string& text) {
    AddTrafficLine(text, std::time(nullptr));
}

void OperatorRecord::AddTrafficLine(const std::string& text, std::time_t when) {
    std::string line = TrafficStamp(when) + text;
    MutexLock lock(mutex_);
    traffic_.push_front(std::move(line));
    if (traffic_.size() > kTrafficLimit) traffic_.resize(kTrafficKept);
}

std::string OperatorRecord::Caption() const {
    MutexLock lock(mutex_);
    return title_;
}

std::vector<std::string> OperatorRecord::TrafficLines() const {
    MutexLock lock(mutex_);
    return {traffic_.begin(), traffic_.end()};
}

}  // namespace vendrix
