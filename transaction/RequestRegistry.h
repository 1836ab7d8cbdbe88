#pragma once
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/SiteMetrics.h"
#include "platform/ThreadAnnotations.h"
#include "platform/WakeupFd.h"
#include "transaction/CRequest.h"

namespace vendrix {

// What a scan needs to tell whether an entry is its own, without copying the request.
struct RequestView {
    std::int32_t requestId = 0;
    RequestState state = RequestState::None;
    RequestKind kind = RequestKind::Encrypted;
    TranCodeId tranCodeId = TranCodeId::None;
    bool withdrawn = false;  // its session gave it up (Withdraw): nobody answers it
};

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
// Hand-overs: each party moves an entry on through its own named transition below, which checks
// the state the entry must still be in (so a party never overwrites what another has already
// moved on), sets the next state itself and carries only what that hand-over produces. A scan
// that only decides which entries are its own reads RequestViews (identity, state, kind, code)
// instead of copying whole requests; it copies a request (Get, Snapshot) only to work on it.
//
// Owner watch: the party that adds an entry may hand over a wake-up; it is notified (under the
// lock) whenever that entry changes or leaves, so a lane's session sleeps until one of its own
// requests moves instead of waking for every other lane's traffic. The registry shares ownership
// of the wake-up with the entry, so a watcher that is gone before its entries is harmless. A move
// the owner makes itself (By::Owner) does not wake its own wake-up: the owner knows already, and
// a wake-up left pending would only end its next wait early for nothing.
class RequestRegistry {
public:
    static constexpr std::int32_t kMaxId = 999999;
    static constexpr int kRefused = 2;  // Add/AddExclusive while an exclusive entry is registered

    using StateMask = std::uint32_t;
    static constexpr StateMask kAnyChange = 0xFFFFFFFFu;
    static constexpr StateMask kLeft = 1u;  // an entry left the list (removed or cleared)
    static constexpr StateMask StateBit(RequestState state) { return 1u << static_cast<unsigned>(state); }
    // An entry entering Queued whose operation the batch store does without the host
    // (IsBatchStoreOperation). It is counted under Queued as well; the batch writer watches this
    // bit instead, so that the sales the lanes queue do not wake it.
    static constexpr StateMask kStoreQueued = 1u << 31;
    // An exclusive request (a batch operation) entering Queued, counted under Queued as well: the
    // dispatcher thread watches it for the hand-over instead of every queued sale.
    static constexpr StateMask kExclusiveQueued = 1u << 30;

    // Who makes a move: the party that added the entry, or any other.
    enum class By { Other, Owner };

    // `last_id_issued` is where the id sequence starts (the next id is one more, wrapping after
    // 999999); tests use it to reach the wrap without issuing a million ids.
    explicit RequestRegistry(std::int32_t last_id_issued = 0) : last_id_(last_id_issued) {}
    RequestRegistry(const RequestRegistry&) = delete;
    RequestRegistry& operator=(const RequestRegistry&) = delete;

    // Issue the next id into request.requestId and append a copy. 0, or kRefused (nothing added,
    // request unchanged) while the exclusive flag is set. `watcher` is notified when the entry
    // enters a state `watch` selects, or leaves (kLeft); other moves do not wake the owner.
    int Add(CRequest& request, std::shared_ptr<WakeupFd> watcher = nullptr, StateMask watch = kAnyChange)
        EXCLUDES(mutex_);
    // As Add, and sets the exclusive flag.
    int AddExclusive(CRequest& request, std::shared_ptr<WakeupFd> watcher = nullptr,
                     StateMask watch = kAnyChange) EXCLUDES(mutex_);

    bool Get(std::int32_t id, CRequest& out) const EXCLUDES(mutex_);
    // Replaces the whole entry. The parties use the named transitions below; tests that stand in
    // for a party may write an entry directly.
    bool Update(std::int32_t id, const CRequest& request) EXCLUDES(mutex_);
    // As Update, but only while the stored entry is still in state `expected`; false (nothing
    // changed) when it is absent or another party has already moved it on.
    bool UpdateIfState(std::int32_t id, RequestState expected, const CRequest& request) EXCLUDES(mutex_);

    // ---- named transitions ----------------------------------------------------------------
    // Each returns false and changes nothing when the entry is absent, is no longer in the state
    // the transition starts from, or the requested next state is not one the hand-over may give.
    //
    // "Exchange fields" below are what a host exchange produces or needs beyond the lane's own
    // request: returnCode, kind, retryAllowed, journalId, indicators, authorize (a partial
    // approval lowers it), the host-exchange values (hostResponse, hostAuthCode, hostMonthYear,
    // hostTime, transportStatus, errorText, token), the dial values (dialMessage,
    // settlementHeader) and every reply value (approved ... replyText).

    // Dispatcher: Queued -> SentIp for a host worker. `out` receives the whole request as it was
    // queued (with state SentIp and `timestamp`), for the worker to build its host message from;
    // the stored entry keeps no CVV (nor the PIN block of a credit request) from here on.
    bool ClaimForHost(std::int32_t id, std::uint32_t timestamp, CRequest& out) EXCLUDES(mutex_);
    // Dispatcher: Queued -> Failed with `return_code` (no worker could be started for it).
    bool FailQueued(std::int32_t id, std::int32_t return_code) EXCLUDES(mutex_);
    // Dispatcher: answers an abort (Queued -> Answered) after cancelling, Queued -> Cancelled,
    // each of `candidates` that is still Queued, comes from the abort's client (same clientLabel)
    // and is neither an abort nor an internal reversal. `cancelled` receives the ids it cancelled.
    // False (nothing changed) when the abort is absent or no longer Queued.
    bool AnswerAbort(std::int32_t abort_id, const std::vector<std::int32_t>& candidates,
                     std::vector<std::int32_t>& cancelled) EXCLUDES(mutex_);
    // Dispatcher: Queued -> BatchOperation, a batch close or delete holds for the batch store.
    bool HandOverBatchOperation(std::int32_t id) EXCLUDES(mutex_);

    // Host worker: its outcome, result.state one of Approved, Declined, HostFailed or Failed,
    // from SentIp (the IP path; also the dispatcher, for a worker it could not start), from the
    // dial link's answer (DialResponse, DialFailed, DialTimeout) or from WaitingDial (a request
    // the dial link did not answer in time). Carries the exchange fields.
    // A withdrawn entry leaves with its outcome instead; an approval is then not taken (false),
    // as for an entry that has gone: no lane will hear of it, so the caller gives it back.
    bool PostHostOutcome(std::int32_t id, RequestState from, const CRequest& result) EXCLUDES(mutex_);
    // Host worker (from SentIp, or DialFailed/DialTimeout for its one retry) and batch close
    // (from BatchOperation or DialResponse): -> WaitingDial for the dial link. Carries the
    // exchange fields and the host message (hostRequest).
    bool HandToDial(std::int32_t id, RequestState from, const CRequest& work) EXCLUDES(mutex_);
    // Dial link: WaitingDial -> result.state, one of DialResponse, DialFailed or DialTimeout.
    // Carries the exchange fields.
    bool PostDialAnswer(std::int32_t id, const CRequest& result) EXCLUDES(mutex_);

    // Batch store, a row's result: Queued -> Approved or Failed (a local operation), Approved ->
    // Recorded or Failed (the recorded row). Carries the whole request: the store fills in the
    // original row's values as well as the outcome. A withdrawn entry leaves with its result.
    bool PostStoreResult(std::int32_t id, RequestState from, const CRequest& result) EXCLUDES(mutex_);
    // Batch store, a batch operation's result: BatchOperation (or, for a close over the dial
    // link, the state its last settlement record left: DialResponse, DialFailed, DialTimeout, or
    // WaitingDial when a shutdown ended the wait) -> Recorded or BatchFailed. Carries the whole
    // request.
    bool PostBatchOperationResult(std::int32_t id, const CRequest& result) EXCLUDES(mutex_);
    // Batch store: DbCheck -> DbCheckDone with the check's answer in dbCheckWritten, returnCode
    // 1501 and, when the write failed, its error text.
    bool AnswerDbCheck(std::int32_t id, bool written, const std::string& error_text) EXCLUDES(mutex_);

    // Session (a finished entry it has answered, or its DbCheckDone marker) and reversal worker
    // (a finished reversal): `from` -> Answered, to be removed by its owner.
    // Each one is counted in the metrics, when set, by its kind and the state it ended in.
    bool MarkAnswered(std::int32_t id, RequestState from, By by = By::Other) EXCLUDES(mutex_);

    // The counters answered requests go to (borrowed; must outlive the registry). Set it before
    // other threads use the registry.
    void SetMetrics(SiteMetrics* metrics) { metrics_ = metrics; }
    bool Remove(std::int32_t id, By by = By::Other) EXCLUDES(mutex_);
    // Session: gives up an entry it will not answer (its lane is gone, timed out or the server
    // goes off line). An entry another party still works on (SentIp, the dial states, Approved)
    // stays, marked withdrawn, until that party's outcome; it then leaves by itself, and an
    // approval in it is given back instead of recorded. Any other entry leaves at once. The
    // owner's wake-up is let go either way. False when the entry is absent.
    bool Withdraw(std::int32_t id, By by = By::Other) EXCLUDES(mutex_);
    // Removes the entry (when present) and clears the exclusive flag in every case.
    bool RemoveExclusive(std::int32_t id, By by = By::Other) EXCLUDES(mutex_);

    // Copies the entries whose state `mask` selects (StateBit of each wanted state), in order.
    void Snapshot(std::vector<CRequest>& out, StateMask mask = kAnyChange) const EXCLUDES(mutex_);
    void Collect(const std::vector<std::int32_t>& ids, std::vector<CRequest>& out) const EXCLUDES(mutex_);
    // As Snapshot and Collect, but only each entry's identity, state, kind and code.
    void Views(std::vector<RequestView>& out, StateMask mask = kAnyChange) const EXCLUDES(mutex_);
    void Views(const std::vector<std::int32_t>& ids, std::vector<RequestView>& out) const EXCLUDES(mutex_);
    bool View(std::int32_t id, RequestView& out) const EXCLUDES(mutex_);

    int Count() const EXCLUDES(mutex_);
    bool IsExclusive() const EXCLUDES(mutex_);
    // Empties the list and clears the exclusive flag; the id sequence goes on.
    void Clear() EXCLUDES(mutex_);

    // Current generation of the change signal, counting only the changes `mask` selects.
    std::uint64_t Generation(StateMask mask = kAnyChange) const EXCLUDES(mutex_);
    // Waits until the generation (of `mask`) differs from `last_seen` or `timeout_ms` passes.
    // Returns the current generation (equal to `last_seen` on time-out). Only a change that
    // `mask` selects wakes the waiter; each waiter has a wake-up of its own.
    std::uint64_t WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms,
                                StateMask mask = kAnyChange) const EXCLUDES(mutex_);
    // As above, and also ends as soon as `also` is set (the event is only looked at, never
    // consumed). `also` must outlive the call; a Set of `also` begun during the call may still
    // take this registry's lock just after it returns, so the registry must outlive that Set.
    std::uint64_t WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms, StateMask mask,
                                const Event& also) const EXCLUDES(mutex_);

private:
    struct Entry {
        CRequest request;
        std::shared_ptr<WakeupFd> watcher;  // the owner's wake-up; may be null
        StateMask watch = kAnyChange;       // the changes that notify `watcher`
        bool withdrawn = false;             // given up by its session (Withdraw)
    };
    // A thread inside WaitForChange, listed in waiters_ while it waits. Shared with the event
    // subscription of a wait that also ends on an event, which may poke it late.
    struct ChangeWaiter {
        StateMask mask = kAnyChange;
        CondVar wake;
        bool poked = false;  // under mutex_: the event of the wait was set
    };
    std::uint64_t WaitLocked(ChangeWaiter& self, std::uint64_t last_seen, std::uint32_t timeout_ms) const
        REQUIRES(mutex_);

    int AddLocked(CRequest& request, bool exclusive, std::shared_ptr<WakeupFd> watcher, StateMask watch)
        REQUIRES(mutex_);
    std::list<Entry>::iterator FindLocked(std::int32_t id) REQUIRES(mutex_);
    // The entry `id` when it is in state `from`, else null.
    Entry* FindInStateLocked(std::int32_t id, RequestState from) REQUIRES(mutex_);
    // Sets the entry's state and signals the change.
    void MoveLocked(Entry& entry, RequestState to, By by = By::Other) REQUIRES(mutex_);
    // `slot`: the state an entry entered, or 0 when one left; `entry`: the entry that changed,
    // null when none is to be named (the exclusive flag cleared, the list emptied); `by`: who
    // moved it (the owner's own moves leave its wake-up alone).
    void ChangedLocked(unsigned slot, const Entry* entry, By by = By::Other) REQUIRES(mutex_);
    std::uint64_t GenerationLocked(StateMask mask) const REQUIRES(mutex_);
    // Erases a withdrawn entry that has reached a state only its session would have answered.
    // True when it left.
    bool LeaveIfWithdrawnLocked(std::list<Entry>::iterator it) REQUIRES(mutex_);

    SiteMetrics* metrics_ = nullptr;
    mutable Mutex mutex_;
    mutable std::vector<ChangeWaiter*> waiters_ GUARDED_BY(mutex_);
    std::list<Entry> entries_ GUARDED_BY(mutex_);
    std::int32_t last_id_ GUARDED_BY(mutex_) = 0;
    bool exclusive_ GUARDED_BY(mutex_) = false;
    std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
    // Changes per entered state; [0]: left.
    std::array<std::uint64_t, 32> state_generation_ GUARDED_BY(mutex_){};
};

}  // namespace vendrix
