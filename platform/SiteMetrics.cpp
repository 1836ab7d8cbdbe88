/*
 * Counts operations, exchange latency, per-host results and the last batch close in atomics that
 * Take copies out one by one. Host slots are claimed by a compare-and-swap on a hash of the name,
 * and the name is published through the `named` flag, so Take skips a slot whose name is still
 * being written. The last close is published by storing its time last, with release.
 */
#include "platform/SiteMetrics.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

namespace vendrix {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

SiteMetrics::SiteMetrics(WallClock clock) : clock_(clock) {}

std::int64_t SiteMetrics::Now() const {
    return clock_ != nullptr ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
}

void SiteMetrics::Count(Operation operation, Outcome outcome) {
    operations_[static_cast<int>(operation)][static_cast<int>(outcome)].fetch_add(1, kRelaxed);
}

void SiteMetrics::ExchangeTook(std::uint32_t ms) {
    // Stops at the first bucket whose bound is at least `ms`: 100 ms lands in bucket 0, 250 ms in
    // bucket 1, and 70000 ms runs past all nine bounds into bucket 9, the +Inf one.
    std::size_t bucket = 0;
    while (bucket < kLatencyBoundsMs.size() && ms > kLatencyBoundsMs[bucket]) ++bucket;
    latency_[bucket].fetch_add(1, kRelaxed);
    latency_sum_ms_.fetch_add(ms, kRelaxed);
}

SiteMetrics::HostSlot* SiteMetrics::SlotFor(const std::string& host) {
    std::uint64_t key = std::hash<std::string>{}(host);
    // 0 marks a free slot, so a name that hashes to 0 uses key 1.
    if (key == 0) key = 1;
    for (HostSlot& slot : hosts_) {
        std::uint64_t seen = slot.key.load(std::memory_order_acquire);
        // Only one thread wins a free slot; a loser finds the winner's key in `seen` and still
        // takes this slot if the key is its own.
        if (seen == 0 && slot.key.compare_exchange_strong(seen, key, std::memory_order_acq_rel)) {
            // Longer names are cut to kHostNameMax bytes, leaving room for the terminator.
            const std::size_t n = std::min(host.size(), kHostNameMax);
            std::memcpy(slot.name, host.data(), n);
            slot.name[n] = '\0';
            slot.named.store(true, std::memory_order_release);
            return &slot;
        }
        if (seen == key) return &slot;
    }
    // Every slot holds another name, so this host goes untracked.
    return nullptr;
}

void SiteMetrics::HostResult(const std::string& host, bool ok) {
    HostSlot* slot = SlotFor(host);
    if (slot == nullptr) return;
    (ok ? slot->last_ok : slot->last_failure).store(Now(), kRelaxed);
}

void SiteMetrics::BatchCloseEnded(int batch, bool closed, int code) {
    close_batch_.store(batch, kRelaxed);
    close_ok_.store(closed, kRelaxed);
    close_code_.store(code, kRelaxed);
    // Stored last with release: a Take that reads this time with acquire also sees this close's
    // batch, result and code, or newer ones.
    close_time_.store(Now(), std::memory_order_release);
}

SiteMetrics::Snapshot SiteMetrics::Take() const {
    Snapshot s;
    for (int o = 0; o < kOperations; ++o)
        for (int r = 0; r < kOutcomes; ++r) s.operations[o][r] = operations_[o][r].load(kRelaxed);
    for (std::size_t b = 0; b < latency_.size(); ++b) {
        s.latency_buckets[b] = latency_[b].load(kRelaxed);
        s.latency_count += s.latency_buckets[b];
    }
    s.latency_sum_ms = latency_sum_ms_.load(kRelaxed);
    for (const HostSlot& slot : hosts_) {
        if (!slot.named.load(std::memory_order_acquire)) continue;
        s.hosts.push_back(Host{slot.name, slot.last_ok.load(kRelaxed), slot.last_failure.load(kRelaxed)});
    }
    s.close_time = close_time_.load(std::memory_order_acquire);
    s.close_batch = close_batch_.load(kRelaxed);
    s.close_ok = close_ok_.load(kRelaxed);
    s.close_code = close_code_.load(kRelaxed);
    return s;
}

const char* SiteMetrics::Name(Operation operation) {
    switch (operation) {
        case Operation::Sale:
            return "sale";
        case Operation::Reversal:
            return "reversal";
        case Operation::Other:
            return "other";
    }
    // Reached only for a value outside the enum.
    return "other";
}

const char* SiteMetrics::Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Approved:
            return "approved";
        case Outcome::Declined:
            return "declined";
        case Outcome::HostFailed:
            return "host_failed";
        case Outcome::Failed:
            return "failed";
        case Outcome::Cancelled:
            return "cancelled";
    }
    return "failed";
}

}  // namespace vendrix
