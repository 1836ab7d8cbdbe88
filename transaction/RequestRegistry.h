#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "platform/ThreadAnnotations.h"
#include "platform/WakeupFd.h"
#include "transaction/CRequest.h"

namespace vendrix {

// The locked list through which threads hand requests to each other. Entries are CRequest
// copies in insertion order, keyed by requestId (1..999999, wrapping to 1). Every operation takes
// the one lock for its own duration only and works on copies: a caller's object is never stored
// and a stored entry is never handed out, so no caller ever holds a reference into the list.
// All members are thread-safe.
//
// Change signal: every Add/AddExclusive/Update/Remove/RemoveExclusive/Clear bumps a generation
// counter; a poller waits with WaitForChange until the generation moves past the one it last saw
// or its period ends, whichever comes first. A poller that acts only on some states passes a
// mask: it then wakes only when an entry enters one of those states (or leaves, with kLeft), so
// the busy list is not copied again for every unrelated change.
//
// Owner watch: the party that adds an entry may hand over a wake-up; it is notified (under the
// lock) whenever that entry changes or leaves, so a lane's session sleeps until one of its own
// requests moves instead of waking for every other lane's traffic. The registry shares ownership
// of the wake-up with the entry, so a watcher that is gone before its entries is harmless.
class RequestRegistry {
public:
    static constexpr std::int32_t kMaxId = 999999;
    static constexpr int kRefused = 2;  // Add/AddExclusive while an exclusive entry is registered

    using StateMask = std::uint32_t;
    static constexpr StateMask kAnyChange = 0xFFFFFFFFu;
    static constexpr StateMask kLeft = 1u;  // an entry left the list (removed or cleared)
    static constexpr StateMask StateBit(RequestState state) { return 1u << static_cast<unsigned>(state); }

    // `last_id_issued` is where the id sequence starts (the next id is one more, wrapping after
    // 999999); tests use it to reach the wrap without issuing a million ids.
    explicit RequestRegistry(std::int32_t last_id_issued = 0) : last_id_(last_id_issued) {}
    RequestRegistry(const RequestRegistry&) = delete;
    RequestRegistry& operator=(const RequestRegistry&) = delete;

    // Issue the next id into request.requestId and append a copy. 0, or kRefused (nothing added,
    // request unchanged) while the exclusive flag is set.
    int Add(CRequest& request, std::shared_ptr<WakeupFd> watcher = nullptr) EXCLUDES(mutex_);
    // As Add, and sets the exclusive flag.
    int AddExclusive(CRequest& request, std::shared_ptr<WakeupFd> watcher = nullptr) EXCLUDES(mutex_);

    bool Get(std::int32_t id, CRequest& out) const EXCLUDES(mutex_);
    bool Update(std::int32_t id, const CRequest& request) EXCLUDES(mutex_);
    // As Update, but only while the stored entry is still in state `expected`; false (nothing
    // changed) when it is absent or another party has already moved it on.
    bool UpdateIfState(std::int32_t id, RequestState expected, const CRequest& request) EXCLUDES(mutex_);
    bool Remove(std::int32_t id) EXCLUDES(mutex_);
    // Removes the entry (when present) and clears the exclusive flag in every case.
    bool RemoveExclusive(std::int32_t id) EXCLUDES(mutex_);

    // Copies the entries whose state `mask` selects (StateBit of each wanted state), in order.
    void Snapshot(std::vector<CRequest>& out, StateMask mask = kAnyChange) const EXCLUDES(mutex_);
    void Collect(const std::vector<std::int32_t>& ids, std::vector<CRequest>& out) const EXCLUDES(mutex_);

    int Count() const EXCLUDES(mutex_);
    bool IsExclusive() const EXCLUDES(mutex_);
    // Empties the list and clears the exclusive flag; the id sequence goes on.
    void Clear() EXCLUDES(mutex_);

    // Current generation of the change signal, counting only the changes `mask` selects.
    std::uint64_t Generation(StateMask mask = kAnyChange) const EXCLUDES(mutex_);
    // Waits until the generation (of `mask`) differs from `last_seen` or `timeout_ms` passes.
    // Returns the current generation (equal to `last_seen` on time-out).
    std::uint64_t WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms,
                                StateMask mask = kAnyChange) const EXCLUDES(mutex_);

private:
    struct Entry {
        CRequest request;
        std::shared_ptr<WakeupFd> watcher;  // the owner's wake-up; may be null
    };

    int AddLocked(CRequest& request, bool exclusive, std::shared_ptr<WakeupFd> watcher) REQUIRES(mutex_);
    std::list<Entry>::iterator FindLocked(std::int32_t id) REQUIRES(mutex_);
    // `slot`: the state an entry entered, or 0 when one left; `entry`: the entry that changed.
    void ChangedLocked(unsigned slot, const Entry& entry) REQUIRES(mutex_);
    std::uint64_t GenerationLocked(StateMask mask) const REQUIRES(mutex_);

    mutable Mutex mutex_;
    mutable CondVar changed_;
    std::list<Entry> entries_ GUARDED_BY(mutex_);
    std::int32_t last_id_ GUARDED_BY(mutex_) = 0;
    bool exclusive_ GUARDED_BY(mutex_) = false;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
    // Changes per entered state; [0]: left.
    std::array<std::uint64_t, 32> state_generation_ GUARDED_BY(mutex_){};
};

}  // namespace vendrix
