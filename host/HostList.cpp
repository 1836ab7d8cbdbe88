/*
 * Keeps the host ring under one mutex. SetHosts rebuilds the ring and clears the position.
 * CurrentHost selects the first host when none is selected. NextHost and Advance step the position
 * through AdvanceLocked, where stepping past the last host returns to none so that the following
 * read yields the first.
 */
#include "host/HostList.h"

namespace vendrix {

bool HostList::SetHosts(const std::string& h1, const std::string& h2, const std::string& h3,
                        const std::string& h4) {
    MutexLock lock(mutex_);
    hosts_.clear();
    current_ = kNone;
    for (const std::string* h : {&h1, &h2, &h3, &h4}) {
        if (!h->empty()) hosts_.push_back(*h);
    }
    return !hosts_.empty();
}

bool HostList::CurrentHost(std::string& host) {
    MutexLock lock(mutex_);
    if (hosts_.empty()) return false;
    if (current_ == kNone) current_ = 0;
    host = hosts_[current_];
    return true;
}

// The caller must already hold mutex_. With three hosts the position runs none, 0, 1, 2, none;
// NextHost turns that final none into 0 at once.
void HostList::AdvanceLocked() {
    if (current_ == kNone)
        current_ = 0;
    else if (current_ + 1 >= hosts_.size())
        current_ = kNone;
    else
        ++current_;
}

bool HostList::NextHost(std::string& host) {
    MutexLock lock(mutex_);
    if (hosts_.empty()) return false;
    AdvanceLocked();
    if (current_ == kNone) current_ = 0;
    host = hosts_[current_];
    return true;
}

bool HostList::Advance() {
    MutexLock lock(mutex_);
    if (hosts_.empty()) return false;
    AdvanceLocked();
    return true;
}

std::vector<std::string> HostList::Hosts() const {
    MutexLock lock(mutex_);
    return hosts_;
}

std::size_t HostList::Size() const {
    MutexLock lock(mutex_);
    return hosts_.size();
}

}  // namespace vendrix
