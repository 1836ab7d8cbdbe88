#include "transaction/RequestRegistry.h"

#include <algorithm>
#include <chrono>

namespace vendrix {

void RequestRegistry::ChangedLocked(unsigned slot, const Entry& entry) {
    ++generation_;
    ++state_generation_[slot % state_generation_.size()];
    if (entry.watcher) entry.watcher->Notify();
    changed_.NotifyAll();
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

std::list<RequestRegistry::Entry>::iterator RequestRegistry::FindLocked(std::int32_t id) {
    return std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.request.requestId == id; });
}

int RequestRegistry::AddLocked(CRequest& request, bool exclusive, std::shared_ptr<WakeupFd> watcher) {
    if (exclusive_) return kRefused;
    if (exclusive) exclusive_ = true;
    ++last_id_;
    if (last_id_ > kMaxId || last_id_ < 1) last_id_ = 1;
    request.requestId = last_id_;
    entries_.push_back(Entry{request, std::move(watcher)});
    ChangedLocked(SlotOf(request), entries_.back());
    return 0;
}

int RequestRegistry::Add(CRequest& request, std::shared_ptr<WakeupFd> watcher) {
    MutexLock lock(mutex_);
    return AddLocked(request, false, std::move(watcher));
}

int RequestRegistry::AddExclusive(CRequest& request, std::shared_ptr<WakeupFd> watcher) {
    MutexLock lock(mutex_);
    return AddLocked(request, true, std::move(watcher));
}

bool RequestRegistry::Get(std::int32_t id, CRequest& out) const {
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.request.requestId == id) {
            out = e.request;
            return true;
        }
    }
    return false;
}

bool RequestRegistry::Update(std::int32_t id, const CRequest& request) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end()) return false;
    it->request = request;
    // The entry stays keyed by the id it was registered under.
    it->request.requestId = id;
    ChangedLocked(SlotOf(it->request), *it);
    return true;
}

bool RequestRegistry::UpdateIfState(std::int32_t id, RequestState expected, const CRequest& request) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end() || it->request.state != expected) return false;
    it->request = request;
    it->request.requestId = id;
    ChangedLocked(SlotOf(it->request), *it);
    return true;
}

bool RequestRegistry::Remove(std::int32_t id) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end()) return false;
    ChangedLocked(0, *it);
    entries_.erase(it);
    return true;
}

bool RequestRegistry::RemoveExclusive(std::int32_t id) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    const bool found = it != entries_.end();
    exclusive_ = false;
    if (found) {
        ChangedLocked(0, *it);
        entries_.erase(it);
    } else {
        ChangedLocked(0, Entry{});
    }
    return found;
}

void RequestRegistry::Snapshot(std::vector<CRequest>& out, StateMask mask) const {
    out.clear();
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if ((mask >> (SlotOf(e.request) % 32u)) & 1u) out.push_back(e.request);
    }
}

void RequestRegistry::Collect(const std::vector<std::int32_t>& ids, std::vector<CRequest>& out) const {
    out.clear();
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if (std::find(ids.begin(), ids.end(), e.request.requestId) != ids.end()) out.push_back(e.request);
    }
}

int RequestRegistry::Count() const {
    MutexLock lock(mutex_);
    return static_cast<int>(entries_.size());
}

bool RequestRegistry::IsExclusive() const {
    MutexLock lock(mutex_);
    return exclusive_;
}

void RequestRegistry::Clear() {
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.watcher) e.watcher->Notify();
    }
    entries_.clear();
    exclusive_ = false;
    ChangedLocked(0, Entry{});
}

std::uint64_t RequestRegistry::Generation(StateMask mask) const {
    MutexLock lock(mutex_);
    return GenerationLocked(mask);
}

std::uint64_t RequestRegistry::WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms,
                                             StateMask mask) const {
    MutexLock lock(mutex_);
    changed_.WaitFor(mutex_, std::chrono::milliseconds(timeout_ms),
                     [&]() REQUIRES(mutex_) { return GenerationLocked(mask) != last_seen; });
    return GenerationLocked(mask);
}

}  // namespace vendrix
