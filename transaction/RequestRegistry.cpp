#include "transaction/RequestRegistry.h"

#include <algorithm>
#include <chrono>

namespace vendrix {

void RequestRegistry::ChangedLocked(unsigned slot) {
    ++generation_;
    ++state_generation_[slot % state_generation_.size()];
    changed_.notify_all();
}

namespace {

unsigned SlotOf(const CRequest& request) { return static_cast<unsigned>(request.state); }

}  // namespace

std::uint64_t RequestRegistry::GenerationLocked(StateMask mask) const {
    if (mask == kAnyChange) return generation_;
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < state_generation_.size(); ++i) {
        if ((mask >> i) & 1u) sum += state_generation_[i];
    }
    return sum;
}

int RequestRegistry::AddLocked(CRequest& request, bool exclusive) {
    if (exclusive_) return kRefused;
    if (exclusive) exclusive_ = true;
    ++last_id_;
    if (last_id_ > kMaxId || last_id_ < 1) last_id_ = 1;
    request.requestId = last_id_;
    entries_.push_back(request);
    ChangedLocked(SlotOf(request));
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
            ChangedLocked(SlotOf(r));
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
            ChangedLocked(SlotOf(r));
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
    ChangedLocked(0);
    return true;
}

bool RequestRegistry::RemoveExclusive(std::int32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [id](const CRequest& r) { return r.requestId == id; });
    bool found = it != entries_.end();
    if (found) entries_.erase(it);
    exclusive_ = false;
    ChangedLocked(0);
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
    ChangedLocked(0);
}

std::uint64_t RequestRegistry::Generation(StateMask mask) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return GenerationLocked(mask);
}

std::uint64_t RequestRegistry::WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms,
                                             StateMask mask) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return GenerationLocked(mask) != last_seen; });
    return GenerationLocked(mask);
}

}  // namespace vendrix
