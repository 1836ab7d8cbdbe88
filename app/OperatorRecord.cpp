/*
 * Keeps the operator title and traffic list under one mutex. The UI thread writes them and the
 * query thread reads copies.
 */
#include "app/OperatorRecord.h"

#include "operator/TrafficStamp.h"

namespace vendrix {

void OperatorRecord::SetTitle(const std::string& text) {
    MutexLock lock(mutex_);
    title_ = text;
}

void OperatorRecord::AddTrafficLine(const std::string& text) {
    AddTrafficLine(text, std::time(nullptr));
}

void OperatorRecord::AddTrafficLine(const std::string& text, std::time_t when) {
    // The stamp is made before the lock is taken, so the lock is held only for the list change.
    std::string line = TrafficStamp(when) + text;
    MutexLock lock(mutex_);
    traffic_.push_front(std::move(line));
    // The 51st line cuts the list back to its 25 newest lines; between those sizes the list grows
    // untouched.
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
