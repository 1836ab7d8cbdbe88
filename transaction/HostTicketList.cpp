#include "transaction/HostTicketList.h"

#include <algorithm>

namespace vendrix {

HostTicketList::HostTicketList(Event& shutdown, std::int32_t last_issued) : shutdown_(shutdown), last_(last_issued) {}

std::int32_t HostTicketList::Take() {
    MutexLock lock(mutex_);
    if (shutdown_.IsSet()) return 0;
    // A ticket still held after a full lap (a thread stuck for a million starts) is skipped,
    // so that two threads never share one and a release never frees the other's.
    for (std::int32_t tries = 0; tries < kMaxTicket; ++tries) {
        ++last_;
        if (last_ > kMaxTicket || last_ < 1) last_ = 1;
        if (std::find(in_use_.begin(), in_use_.end(), last_) == in_use_.end()) {
            in_use_.push_back(last_);
            return last_;
        }
    }
    return 0;
}

void HostTicketList::Release(std::int32_t ticket) {
    MutexLock lock(mutex_);
    auto it = std::find(in_use_.begin(), in_use_.end(), ticket);
    if (it != in_use_.end()) in_use_.erase(it);
}

int HostTicketList::Count() const {
    MutexLock lock(mutex_);
    return static_cast<int>(in_use_.size());
}

void HostTicketList::Clear() {
    MutexLock lock(mutex_);
    in_use_.clear();
}

}  // namespace vendrix
