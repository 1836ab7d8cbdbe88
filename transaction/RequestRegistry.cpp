/*
 * Keeps the server's live requests in one mutex-guarded list and moves each one through its states
 * for the session that owns it and the workers that handle it. Most transitions are conditional:
 * the entry must still be in the state the caller names, so when two parties race on one entry,
 * only one wins. Every change goes through ChangedLocked, which bumps a global counter and a
 * counter per state slot, wakes threads waiting on matching state masks and rings the entry's
 * watcher. An exclusive request blocks new additions until RemoveExclusive. A withdrawn entry that
 * is still in flight stays until its outcome arrives, then removes itself.
 */
#include "transaction/RequestRegistry.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>

namespace vendrix {
namespace {

// Extra slots above the state numbers: 31 signals a batch-store request entering Queued and 30 an
// exclusive one, so a waiter can watch for just those.
constexpr unsigned kStoreQueuedSlot = 31;
constexpr unsigned kExclusiveQueuedSlot = 30;

// An answered request by its kind and the state it was answered from (a sale's approval is
// answered once recorded; a reversal's as the host gave it).
void CountAnswered(SiteMetrics& metrics, TranCodeId code, RequestState from) {
    using Op = SiteMetrics::Operation;
    using Out = SiteMetrics::Outcome;
    // Codes other than the listed sales and reversals count under Other.
    Op op = Op::Other;
    if (code == TranCodeId::Sale || code == TranCodeId::DebitSale || code == TranCodeId::FsaSale) op = Op::Sale;
    if (code == TranCodeId::DebitReversal || code == TranCodeId::CreditReversal) op = Op::Reversal;
    // States not listed below, e.g. Failed or BatchFailed, count as Failed.
    Out outcome = Out::Failed;
    switch (from) {
        case RequestState::Recorded:
        case RequestState::Approved: outcome = Out::Approved; break;
        case RequestState::Declined: outcome = Out::Declined; break;
        case RequestState::HostFailed:
        case RequestState::DialFailed:
        case RequestState::DialTimeout: outcome = Out::HostFailed; break;
        case RequestState::Cancelled: outcome = Out::Cancelled; break;
        default: break;
    }
    metrics.Count(op, outcome);
}
// These asserts keep the two extra bits from sharing a bit with any state up to DbCheckDone.
static_assert(RequestRegistry::kStoreQueued == RequestRegistry::StateMask{1} << kStoreQueuedSlot);
static_assert(static_cast<unsigned>(RequestState::DbCheckDone) < kStoreQueuedSlot, "a state shares the store-queued bit");
static_assert(RequestRegistry::kExclusiveQueued == RequestRegistry::StateMask{1} << kExclusiveQueuedSlot);
static_assert(static_cast<unsigned>(RequestState::DbCheckDone) < kExclusiveQueuedSlot,
              "a state shares the exclusive-queued bit");

}  // namespace

// Called with the lock held after every change. slot is reduced modulo the number of counters, and
// removals and clears pass 0, so waiters on slot 0's bit wake for them. The entry's watcher rings
// only when its watched bit is hit and the change came from By::Other, so a session's own steps do
// not wake it. Each matching ChangeWaiter gets one NotifyOne.
void RequestRegistry::ChangedLocked(unsigned slot, const Entry* entry, By by) {
    slot %= state_generation_.size();
    ++generation_;
    ++state_generation_[slot];
    StateMask bit = StateMask{1} << slot;
    if (entry != nullptr && slot == static_cast<unsigned>(RequestState::Queued) &&
        IsBatchStoreOperation(entry->request.tranCodeId)) {
        // A queued batch-store request also bumps slot 31, so both the Queued bit and kStoreQueued
        // select this change.
        ++state_generation_[kStoreQueuedSlot];
        bit |= kStoreQueued;
    }
    if (entry != nullptr && slot == static_cast<unsigned>(RequestState::Queued) &&
        (entry->request.kind == RequestKind::Exclusive || entry->request.kind == RequestKind::ExclusiveRejected)) {
        ++state_generation_[kExclusiveQueuedSlot];
        bit |= kExclusiveQueued;
    }
    if (entry != nullptr && entry->watcher && (entry->watch & bit) != 0 && by == By::Other) {
        entry->watcher->Notify();
    }
    for (ChangeWaiter* waiter : waiters_) {
        if ((waiter->mask & bit) != 0) waiter->wake.NotifyOne();
    }
}

namespace {

unsigned SlotOf(const CRequest& request) { return static_cast<unsigned>(request.state); }

bool OneOf(RequestState state, std::initializer_list<RequestState> states) {
    return std::find(states.begin(), states.end(), state) != states.end();
}

RequestView ViewOf(const CRequest& request, bool withdrawn) {
    return RequestView{request.requestId, request.state, request.kind, request.tranCodeId, withdrawn};
}

// States in which another party than the session still holds work for the entry.
bool InFlight(RequestState state) {
    using S = RequestState;
    return OneOf(state, {S::SentIp, S::WaitingDial, S::DialResponse, S::DialFailed, S::DialTimeout, S::Approved});
}

// States a session answers from (and Answered): nothing more comes to an entry in them.
bool Settled(RequestState state) {
    using S = RequestState;
    return OneOf(state, {S::Declined, S::Recorded, S::Cancelled, S::HostFailed, S::Failed, S::BatchFailed,
                         S::Answered, S::DbCheckDone});
}

// For a value that may hold card data: the old buffer is wiped before it can be freed.
void AssignWiped(std::string& to, const std::string& from) {
    // When the new value does not fit, assign has to allocate a new buffer and free the old one.
    // So the old buffer is first widened to its full capacity and cleansed.
    if (to.capacity() < from.size()) {
        to.resize(to.capacity());
        OPENSSL_cleanse(to.data(), to.size());
    }
    to.assign(from);
}

// What a host exchange produces or needs beyond the lane's own request (the header's
// "exchange fields").
void CopyExchangeFields(const CRequest& from, CRequest& to) {
    // Copies results and working data from a worker's copy. State, id and most of the lane's own
    // request fields are not touched, and callers set the state separately through MoveLocked.
    to.returnCode = from.returnCode;
    to.kind = from.kind;
    to.retryAllowed = from.retryAllowed;
    to.journalId = from.journalId;
    to.indicators = from.indicators;
    to.authorize = from.authorize;

    to.hostResponse = from.hostResponse;
    to.hostAuthCode = from.hostAuthCode;
    to.hostMonthYear = from.hostMonthYear;
    to.hostTime = from.hostTime;
    to.transportStatus = from.transportStatus;
    to.errorText = from.errorText;
    to.token = from.token;

    AssignWiped(to.dialMessage, from.dialMessage);
    to.settlementHeader = from.settlementHeader;

    to.approved = from.approved;
    to.captured = from.captured;
    to.adminSuccess = from.adminSuccess;
    to.partialApproval = from.partialApproval;
    to.responseText = from.responseText;
    to.adminText = from.adminText;
    to.refNoOut = from.refNoOut;
    to.recordNo = from.recordNo;
    to.cvvResult = from.cvvResult;
    to.avsResult = from.avsResult;
    to.balance = from.balance;
    to.acqRefData = from.acqRefData;
    to.batchNo = from.batchNo;
    to.batchItemCount = from.batchItemCount;
    to.netBatchTotal = from.netBatchTotal;
    to.creditPurchaseCount = from.creditPurchaseCount;
    to.creditPurchaseAmount = from.creditPurchaseAmount;
    to.creditReturnCount = from.creditReturnCount;
    to.creditReturnAmount = from.creditReturnAmount;
    to.debitPurchaseCount = from.debitPurchaseCount;
    to.debitPurchaseAmount = from.debitPurchaseAmount;
    to.debitReturnCount = from.debitReturnCount;
    to.debitReturnAmount = from.debitReturnAmount;
    to.controlNo = from.controlNo;
    to.replyText = from.replyText;
}

}  // namespace

// kAnyChange reads the global counter; any other mask sums the counters of its set bits. Counters
// only grow, so the sum moves whenever a selected slot changes: bits 2 and 31 at counts 5 and 3
// give 8, and one more change in either gives 9.
std::uint64_t RequestRegistry::GenerationLocked(StateMask mask) const {
    if (mask == kAnyChange) return generation_;
    std::uint64_t sum = 0;
    for (unsigned i = 0; i < state_generation_.size(); ++i) {
        if ((mask >> i) & 1u) sum += state_generation_[i];
    }
    return sum;
}

// Linear search by id; the first match wins.
std::list<RequestRegistry::Entry>::iterator RequestRegistry::FindLocked(std::int32_t id) {
    return std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.request.requestId == id; });
}

// Refuses every add while an exclusive entry is registered. The id counter wraps back to 1 past
// kMaxId, and the chosen id is written into the caller's request as well as into the stored copy.
int RequestRegistry::AddLocked(CRequest& request, bool exclusive, std::shared_ptr<WakeupFd> watcher,
                               StateMask watch) {
    if (exclusive_) return kRefused;
    if (exclusive) exclusive_ = true;
    ++last_id_;
    if (last_id_ > kMaxId || last_id_ < 1) last_id_ = 1;
    request.requestId = last_id_;
    // List nodes keep their address, so Entry pointers taken under the lock stay valid while other
    // entries are added or erased.
    entries_.push_back(Entry{request, std::move(watcher), watch});
    ChangedLocked(SlotOf(request), &entries_.back());
    return 0;
}

int RequestRegistry::Add(CRequest& request, std::shared_ptr<WakeupFd> watcher, StateMask watch) {
    MutexLock lock(mutex_);
    return AddLocked(request, false, std::move(watcher), watch);
}

int RequestRegistry::AddExclusive(CRequest& request, std::shared_ptr<WakeupFd> watcher, StateMask watch) {
    MutexLock lock(mutex_);
    return AddLocked(request, true, std::move(watcher), watch);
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
    // Replaces the whole request, state included, whatever state the entry was in.
    it->request = request;
    // The entry stays keyed by the id it was registered under.
    it->request.requestId = id;
    ChangedLocked(SlotOf(it->request), &*it);
    return true;
}

bool RequestRegistry::UpdateIfState(std::int32_t id, RequestState expected, const CRequest& request) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    // Like Update, but only while the entry is still in expected, so a stale copy cannot overwrite
    // a newer state.
    if (it == entries_.end() || it->request.state != expected) return false;
    it->request = request;
    it->request.requestId = id;
    ChangedLocked(SlotOf(it->request), &*it);
    return true;
}

RequestRegistry::Entry* RequestRegistry::FindInStateLocked(std::int32_t id, RequestState from) {
    const auto it = FindLocked(id);
    if (it == entries_.end() || it->request.state != from) return nullptr;
    return &*it;
}

void RequestRegistry::MoveLocked(Entry& entry, RequestState to, By by) {
    entry.request.state = to;
    ChangedLocked(SlotOf(entry.request), &entry, by);
}

bool RequestRegistry::ClaimForHost(std::int32_t id, std::uint32_t timestamp, CRequest& out) {
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, RequestState::Queued);
    if (entry == nullptr) return false;
    entry->request.timestamp = timestamp;
    // The worker's copy is taken before the stored entry is wiped, so it still holds all the host
    // message needs. It also carries SentIp and the new timestamp.
    out = entry->request;
    out.state = RequestState::SentIp;
    // The worker's copy builds the host message; what it no longer needs goes here too.
    entry->request.WipeAfterHostMessage();
    MoveLocked(*entry, RequestState::SentIp);
    return true;
}

bool RequestRegistry::FailQueued(std::int32_t id, std::int32_t return_code) {
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, RequestState::Queued);
    if (entry == nullptr) return false;
    entry->request.returnCode = return_code;
    entry->request.WipeAfterHostMessage();  // as a claimed one: it is never sent now
    MoveLocked(*entry, RequestState::Failed);
    return true;
}

bool RequestRegistry::AnswerAbort(std::int32_t abort_id, const std::vector<std::int32_t>& candidates,
                                  std::vector<std::int32_t>& cancelled) {
    cancelled.clear();
    MutexLock lock(mutex_);
    Entry* abort = FindInStateLocked(abort_id, RequestState::Queued);
    // Only a queued Abort can cancel; otherwise nothing changes and false is returned.
    if (abort == nullptr || abort->request.kind != RequestKind::Abort) return false;
    for (const std::int32_t id : candidates) {
        Entry* other = FindInStateLocked(id, RequestState::Queued);
        // Reversals carry the original lane's label but are the server's own: never cancelled.
        if (other == nullptr || other->request.kind == RequestKind::Abort ||
            other->request.clientLabel != abort->request.clientLabel ||
            other->request.tranCodeId == TranCodeId::DebitReversal ||
            other->request.tranCodeId == TranCodeId::CreditReversal) {
            continue;
        }
        MoveLocked(*other, RequestState::Cancelled);
        cancelled.push_back(id);
    }
    // The abort entry itself settles as Answered, whether or not any candidate was cancelled.
    MoveLocked(*abort, RequestState::Answered);
    return true;
}

bool RequestRegistry::HandOverBatchOperation(std::int32_t id) {
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, RequestState::Queued);
    if (entry == nullptr) return false;
    MoveLocked(*entry, RequestState::BatchOperation);
    return true;
}

bool RequestRegistry::PostHostOutcome(std::int32_t id, RequestState from, const CRequest& result) {
    using S = RequestState;
    // Checked before the lock is taken: the entry must be in a host or dial state, and the result
    // one of four host outcomes.
    if (!OneOf(from, {S::SentIp, S::WaitingDial, S::DialResponse, S::DialFailed, S::DialTimeout}) ||
        !OneOf(result.state, {S::Approved, S::Declined, S::HostFailed, S::Failed})) {
        return false;
    }
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end() || it->request.state != from) return false;
    if (it->withdrawn) {
        // Nobody will answer it; an approval goes back to the caller to be given back.
        ChangedLocked(0, &*it);
        entries_.erase(it);
        return result.state != S::Approved;
    }
    // Only the exchange fields come across; MoveLocked then sets the state from result.
    CopyExchangeFields(result, it->request);
    MoveLocked(*it, result.state);
    return true;
}

bool RequestRegistry::HandToDial(std::int32_t id, RequestState from, const CRequest& work) {
    using S = RequestState;
    // Dial may follow a host send, a failed or timed-out dial, an earlier dial response or a batch
    // operation.
    if (!OneOf(from, {S::SentIp, S::DialFailed, S::DialTimeout, S::BatchOperation, S::DialResponse}))
        return false;
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, from);
    if (entry == nullptr) return false;
    CopyExchangeFields(work, entry->request);
    // The host message may hold card data, so the stored one's old buffer is wiped as it is
    // replaced.
    AssignWiped(entry->request.hostRequest, work.hostRequest);
    MoveLocked(*entry, S::WaitingDial);
    return true;
}

bool RequestRegistry::PostDialAnswer(std::int32_t id, const CRequest& result) {
    using S = RequestState;
    // Only a dial result is accepted, and only for an entry that is waiting on dial.
    if (!OneOf(result.state, {S::DialResponse, S::DialFailed, S::DialTimeout})) return false;
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, S::WaitingDial);
    if (entry == nullptr) return false;
    CopyExchangeFields(result, entry->request);
    MoveLocked(*entry, result.state);
    return true;
}

bool RequestRegistry::PostStoreResult(std::int32_t id, RequestState from, const CRequest& result) {
    using S = RequestState;
    // Two steps are legal: Queued to Approved or Failed, and Approved to Recorded or Failed.
    const bool allowed = (from == S::Queued && OneOf(result.state, {S::Approved, S::Failed})) ||
                         (from == S::Approved && OneOf(result.state, {S::Recorded, S::Failed}));
    if (!allowed) return false;
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end() || it->request.state != from) return false;
    it->request = result;
    it->request.requestId = id;
    // A withdrawn entry that has now settled leaves the list, signalled on slot 0, instead of
    // announcing its new state. A withdrawn entry that only reached Approved stays for the next
    // step.
    if (!LeaveIfWithdrawnLocked(it)) ChangedLocked(SlotOf(it->request), &*it);
    return true;
}

bool RequestRegistry::PostBatchOperationResult(std::int32_t id, const CRequest& result) {
    using S = RequestState;
    if (!OneOf(result.state, {S::Recorded, S::BatchFailed})) return false;
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    // Accepted from the batch state or from any dial state, since HandToDial lets a batch
    // operation take the dial path.
    if (it == entries_.end() || !OneOf(it->request.state, {S::BatchOperation, S::WaitingDial, S::DialResponse,
                                                           S::DialFailed, S::DialTimeout})) {
        return false;
    }
    it->request = result;
    it->request.requestId = id;
    ChangedLocked(SlotOf(it->request), &*it);
    return true;
}

bool RequestRegistry::AnswerDbCheck(std::int32_t id, bool written, const std::string& error_text) {
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, RequestState::DbCheck);
    if (entry == nullptr) return false;
    // Always 1501, so the error reply shows the scratch-write caption, with error_text after it
    // when the write failed.
    entry->request.returnCode = 1501;
    entry->request.dbCheckWritten = written;
    if (!written) entry->request.errorText = error_text;
    MoveLocked(*entry, RequestState::DbCheckDone);
    return true;
}

bool RequestRegistry::MarkAnswered(std::int32_t id, RequestState from, By by) {
    MutexLock lock(mutex_);
    Entry* entry = FindInStateLocked(id, from);
    if (entry == nullptr) return false;
    MoveLocked(*entry, RequestState::Answered, by);
    // DbCheckDone answers are not counted in the metrics.
    if (metrics_ != nullptr && from != RequestState::DbCheckDone)
        CountAnswered(*metrics_, entry->request.tranCodeId, from);
    return true;
}

bool RequestRegistry::Remove(std::int32_t id, By by) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end()) return false;
    // Signalled before erasing, while the entry and its watcher still exist.
    ChangedLocked(0, &*it, by);
    entries_.erase(it);
    return true;
}

bool RequestRegistry::Withdraw(std::int32_t id, By by) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    if (it == entries_.end()) return false;
    // The watcher is dropped first, so a withdrawn entry never rings its session again.
    it->watcher.reset();
    // Entries still held by a host, dial or store step are only flagged. PostHostOutcome and
    // PostStoreResult remove them once they settle.
    if (InFlight(it->request.state)) {
        it->withdrawn = true;
        return true;
    }
    ChangedLocked(0, &*it, by);
    entries_.erase(it);
    return true;
}

bool RequestRegistry::LeaveIfWithdrawnLocked(std::list<Entry>::iterator it) {
    if (!it->withdrawn || !Settled(it->request.state)) return false;
    ChangedLocked(0, &*it);
    entries_.erase(it);
    return true;
}

bool RequestRegistry::RemoveExclusive(std::int32_t id, By by) {
    MutexLock lock(mutex_);
    const auto it = FindLocked(id);
    const bool found = it != entries_.end();
    // The exclusive flag is cleared even when the id is not found, and a change is still signalled
    // so waiters check again.
    exclusive_ = false;
    if (found) {
        ChangedLocked(0, &*it, by);
        entries_.erase(it);
    } else {
        ChangedLocked(0, nullptr);
    }
    return found;
}

void RequestRegistry::Snapshot(std::vector<CRequest>& out, StateMask mask) const {
    out.clear();
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        // Selects by the bit of the entry's state; the modulo keeps the shift below 32.
        if ((mask >> (SlotOf(e.request) % 32u)) & 1u) out.push_back(e.request);
    }
}

void RequestRegistry::Collect(const std::vector<std::int32_t>& ids, std::vector<CRequest>& out) const {
    out.clear();
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        // Ids that match no entry are simply missing from out, and out follows list order, not the
        // order of ids.
        if (std::find(ids.begin(), ids.end(), e.request.requestId) != ids.end()) out.push_back(e.request);
    }
}

void RequestRegistry::Views(std::vector<RequestView>& out, StateMask mask) const {
    out.clear();
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if ((mask >> (SlotOf(e.request) % 32u)) & 1u) out.push_back(ViewOf(e.request, e.withdrawn));
    }
}

void RequestRegistry::Views(const std::vector<std::int32_t>& ids, std::vector<RequestView>& out) const {
    out.clear();
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if (std::find(ids.begin(), ids.end(), e.request.requestId) != ids.end())
            out.push_back(ViewOf(e.request, e.withdrawn));
    }
}

bool RequestRegistry::View(std::int32_t id, RequestView& out) const {
    MutexLock lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.request.requestId == id) {
            out = ViewOf(e.request, e.withdrawn);
            return true;
        }
    }
    return false;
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
    // Every watcher is rung before the list is emptied, so sessions learn that their entries are
    // gone.
    for (const Entry& e : entries_) {
        if (e.watcher) e.watcher->Notify();
    }
    entries_.clear();
    exclusive_ = false;
    ChangedLocked(0, nullptr);
}

std::uint64_t RequestRegistry::Generation(StateMask mask) const {
    MutexLock lock(mutex_);
    return GenerationLocked(mask);
}

std::uint64_t RequestRegistry::WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms,
                                             StateMask mask) const {
    // Lives in this stack frame; WaitLocked takes it out of waiters_ before returning.
    ChangeWaiter self;
    self.mask = mask;
    MutexLock lock(mutex_);
    return WaitLocked(self, last_seen, timeout_ms);
}

std::uint64_t RequestRegistry::WaitForChange(std::uint64_t last_seen, std::uint32_t timeout_ms, StateMask mask,
                                             const Event& also) const {
    // Held by shared_ptr because the OnSet callback holds its own reference to it.
    auto self = std::make_shared<ChangeWaiter>();
    self->mask = mask;
    // Subscribed before the event is looked at, so a Set in between is not lost; the
    // subscription ends after the lock is given back (it takes the event's own lock).
    const Event::Subscription subscription = also.OnSet([this, self] {
        MutexLock lock(mutex_);
        self->poked = true;
        self->wake.NotifyOne();
    });
    MutexLock lock(mutex_);
    // If the event is already set, the call returns the current sum at once, without waiting.
    if (also.IsSet()) return GenerationLocked(mask);
    return WaitLocked(*self, last_seen, timeout_ms);
}

std::uint64_t RequestRegistry::WaitLocked(ChangeWaiter& self, std::uint64_t last_seen,
                                          std::uint32_t timeout_ms) const {
    // Returns at once when the selected sum has already moved from last_seen or the event has
    // poked.
    if (GenerationLocked(self.mask) != last_seen || self.poked) return GenerationLocked(self.mask);
    // Registered so ChangedLocked can wake it. WaitFor releases mutex_ while it blocks, and the
    // predicate checks again after every wake, spurious or not.
    waiters_.push_back(&self);
    self.wake.WaitFor(mutex_, std::chrono::milliseconds(timeout_ms), [&]() REQUIRES(mutex_) {
        return GenerationLocked(self.mask) != last_seen || self.poked;
    });
    // Removed before return, so ChangedLocked never reaches a waiter that is out of scope. After a
    // timeout, the returned sum may still equal last_seen.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
    return GenerationLocked(self.mask);
}

}  // namespace vendrix
