#include "transaction/RequestRegistry.h"

#include <algorithm>
#include <chrono>

namespace vendrix {

void RequestRegistry::ChangedLocked() {
    ++generation_;
    changed_.notify_all();
}

int RequestRegistry::AddLocked(CRequest& request, bool exclusive) {
    if (exclusive_) return kRefused;
    if (exclusive) exclusive_ = true;
    ++last_id_;
    if (last_id_ > kMaxId || last_id_ < 1) last_id_ = 1;
    request.requestId = last_id_;
    entries_.push_back(request);
    ChangedLocked();
    return 0;
}

int RequestRegistry::Add(CRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddLocked(request, false);
}

int RequestRegistry::AddExclusive(CRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddLocked(request, true);
}

bool RequestRegistry::Get(std::int32_t id, CRequest& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CRequest& r : entries_) {
        if (r.requestId == id) {
            out = r;
            return true;
        }
    }
    return false;
}

bool RequestRegistry::Update(std::int32_t id, const CRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CRequest& r : entries_) {
        if (r.requestId == id) {
            r = request;
            // The entry stays keyed by the id it was registered under.
            r.requestId = id;
            ChangedLocked();
            return true;
        }
    }
    return false;
}

bool RequestRegistry::UpdateIfState(std::int32_t id, RequestState expected, const CRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CRequest& r : entries_) {
        if (r.requestId == id) {
            if (r.state != expected) return false;
            r = request;
            r.requestId = id;
            ChangedLocked();
            return true;
        }
    }
    return false;
}

bool RequestRegistry::Remove(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const CRequest& r) { return r.requestId == id; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    ChangedLocked();
    return true;
}

bool RequestRegistry::RemoveExclusive(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const CRequest& r) { return r.requestId == id; });
    bool found = it != entries_.end();
    if (found) entries_.erase(it);
    exclusive_ = false;
    ChangedLocked();
    return found;
}

void RequestRegistry::Snapshot(std::vector<CRequest>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(entries_.begin(), entries_.end());
}

void RequestRegistry::Collect(const std::vector<std::int32_t>& ids, std::vector<CRequest>& out) const {
    out.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const CRequest& r : entries_) {
        if (std::find(ids.begin(), ids.end(), r.requestId) != ids.end()) out.push_back(r);
    }
}

int RequestRegistry::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(entries_.size());
}

bool RequestRegistry::IsExclusive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exclusive_;
}

void RequestRegistry::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    exclusive_ = false;
    ChangedLocked();
}

std::uint64_t RequestRegistry::Generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

std::uint64_t RequestRegistry::WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return generation_ != last_seen; });
    return generation_;
}

}  // namespace vendrix
