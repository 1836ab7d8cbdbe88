#include "transaction/ReverseWorker.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "log/ServerLog.h"
#include "platform/Required.h"
#include "transaction/HostWorker.h"
#include "transaction/ReversalJournal.h"

namespace vendrix {

ReverseWorker::ReverseWorker(ReverseWorkerContext context) : context_(std::move(context)) {
    Required(context_.log, "ReverseWorkerContext::log");
}

ReverseWorker::~ReverseWorker() { Stop(); }

ServerLog& ReverseWorker::Log() { return *context_.log; }

Tick ReverseWorker::Now() const {
    return context_.clock != nullptr ? context_.clock->Now() : MonotonicTicks::Instance().Now();
}

bool ReverseWorker::ShuttingDown() const { return context_.shutdown != nullptr && context_.shutdown->IsSet(); }

std::string ReverseWorker::AccountForLog(const std::string& account) { return account.substr(0, 4) + "..."; }

std::uint32_t ReverseWorker::PauseBefore(std::int32_t attempt) {
    if (attempt <= kImmediateAttempts) return 0;
    std::uint32_t pause = kFirstPauseMs;
    for (std::int32_t n = kImmediateAttempts + 1; n < attempt && pause < kLongestPauseMs; ++n) pause *= 2;
    return std::min(pause, kLongestPauseMs);
}

CRequest ReverseWorker::MakeReversal(const CRequest& original, TranCodeId id) {
    CRequest r = original;
    ClearHostResults(r);
    r.hostRequest.clear();
    r.tranCodeId = id;
    r.tranCodeName = "Reversal";
    r.state = RequestState::Queued;
    r.kind = RequestKind::Encrypted;
    r.reversalAttempt = original.reversalAttempt + 1;
    return r;
}

ReverseWorker::Held ReverseWorker::Prepare(const std::string& reason, const CRequest& request, TranCodeId id,
                                           std::uint32_t pause_ms) {
    Held held;
    held.since = Now();  // the pause runs from here, not from the end of a slow journal write
    held.first = held.since;
    held.reversal = MakeReversal(request, id);
    held.reason = reason;
    held.pause_ms = pause_ms;
    const CRequest& r = held.reversal;
    Log().Log("Adding Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
              r.reversalAttempt, AccountForLog(r.accountNumber).c_str(), r.purchase.c_str(), reason.c_str());
    if (pause_ms != 0) {
        Log().Log("Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s is sent in %u seconds",
                  r.reversalAttempt, AccountForLog(r.accountNumber).c_str(), r.purchase.c_str(), pause_ms / 1000);
    }
    if (context_.journal != nullptr) {
        // On disk before it is queued: from here on a stop or a crash cannot lose it.
        const std::int64_t journal_id = context_.journal->RecordReversal(r, reason);
        if (journal_id != 0) {
            held.reversal.journalId = journal_id;
            held.journaled = true;
        } else {
            // Still sent; an intent entry it came from (journalId kept) is cleared at its end,
            // and the write is tried again on later rounds.
            Log().Log("Reversal Journal Write Error - Reversal kept in memory only Acct:%s PurchAmt:%s",
                      AccountForLog(r.accountNumber).c_str(), r.purchase.c_str());
        }
    }
    return held;
}

void ReverseWorker::Push(Held held) {
    queue_.push_back(std::move(held));
    wake_.Set();
}

void ReverseWorker::Queue(const std::string& reason, const CRequest& request, TranCodeId id, std::uint32_t pause_ms) {
    Held held = Prepare(reason, request, id, pause_ms);
    MutexLock lock(mutex_);
    Push(std::move(held));
}

bool ReverseWorker::Holds(std::int64_t journal_id) const {
    if (journal_id == 0) return false;
    for (const Held& h : queue_)
        if (h.reversal.journalId == journal_id) return true;
    for (const Sent& s : sent_)
        if (s.held.reversal.journalId == journal_id) return true;
    return false;
}

void ReverseWorker::Forget(std::int64_t journal_id) {
    if (context_.journal != nullptr && journal_id != 0) context_.journal->Remove(journal_id);
}

void ReverseWorker::Restore(const std::vector<JournalEntry>& entries) {
    for (const JournalEntry& entry : entries) {
        {
            // Still held from before a restart of the interfaces: memory has the newer state.
            MutexLock lock(mutex_);
            if (Holds(entry.id)) continue;
        }
        CRequest request = entry.request;
        request.journalId = entry.id;
        if (entry.intent) {
            // The sale may have reached the host and its outcome was never recorded.
            request.tranCodeId = TranCodeId::DebitSale;
            request.reversalAttempt = 0;
            QueueReversal(reversal_reason::kInFlight, request);
            continue;
        }
        Held held;
        held.reversal = MakeReversal(request, request.tranCodeId);
        held.reversal.reversalAttempt = request.reversalAttempt;  // as journaled: a restart is no attempt
        held.reason = entry.reason;
        held.journaled = true;
        held.since = Now();
        Log().Log("Restoring Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
                  held.reversal.reversalAttempt, AccountForLog(held.reversal.accountNumber).c_str(),
                  held.reversal.purchase.c_str(), entry.reason.c_str());
        MutexLock lock(mutex_);
        Push(std::move(held));
    }
}

void ReverseWorker::QueueReversal(const std::string& reason, const CRequest& request) {
    if (request.tranCodeId == TranCodeId::CreditReversal) {
        QueueCreditReversal(reason, request);
        return;
    }
    Queue(reason, request, TranCodeId::DebitReversal, 0);
}

void ReverseWorker::QueueCreditReversal(const std::string& reason, const CRequest& request) {
    Queue(reason, request, TranCodeId::CreditReversal, 0);
}

void ReverseWorker::AddReversal(const CRequest& request, const std::string& reason) {
    const bool debit = request.tranCodeId == TranCodeId::DebitSale || request.tranCodeId == TranCodeId::DebitReversal;
    if (debit)
        QueueReversal(reason, request);
    else
        QueueCreditReversal(reason, request);
}

int ReverseWorker::PendingCount() const {
    MutexLock lock(mutex_);
    return static_cast<int>(queue_.size());
}

ReverseWorker::Waiting ReverseWorker::WaitingSummary() const {
    MutexLock lock(mutex_);
    Waiting waiting;
    waiting.count = static_cast<int>(queue_.size() + sent_.size());
    const Tick now = Now();
    auto older = [&](const Held& held) {
        waiting.oldest_ms = std::max(waiting.oldest_ms, TickElapsed(held.first, now));
    };
    for (const Held& held : queue_) older(held);
    for (const Sent& sent : sent_) older(sent.held);
    return waiting;
}

std::string ReverseWorker::LastErrorText() const {
    MutexLock lock(error_mutex_);
    return last_error_;
}

bool ReverseWorker::Start() {
    if (thread_.joinable()) return true;
    stop_.Reset();
    started_.Reset();
    try {
        thread_ = std::thread(&ReverseWorker::ThreadMain, this);
    } catch (const std::system_error&) {
        MutexLock lock(error_mutex_);
        last_error_ = kThreadFailedText;
        return false;
    }
    started_.Wait();
    return true;
}

void ReverseWorker::Stop() {
    stop_.Set();
    wake_.Set();
    if (thread_.joinable()) thread_.join();
    // What was entered and not answered is taken back, ahead of what still waits: the next
    // start sends it again (the start-up clears the registry).
    MutexLock lock(mutex_);
    if (sent_.empty()) return;
    std::vector<Held> held;
    held.reserve(sent_.size() + queue_.size());
    const Tick now = Now();
    for (Sent& s : sent_) {
        context_.registry.Remove(s.id);
        s.held.since = now;
        s.held.pause_ms = 0;
        held.push_back(std::move(s.held));
    }
    for (Held& h : queue_) held.push_back(std::move(h));
    queue_ = std::move(held);
    sent_.clear();
}

void ReverseWorker::ThreadMain() {
    started_.Set();
    // The registry changes a round acts on: a reversal's outcome, or an entry leaving (the end
    // of a batch operation, which lets the queue be entered again).
    constexpr RequestRegistry::StateMask kWakeOn =
        RequestRegistry::StateBit(RequestState::Approved) | RequestRegistry::StateBit(RequestState::Declined) |
        RequestRegistry::StateBit(RequestState::HostFailed) | RequestRegistry::StateBit(RequestState::Failed) |
        RequestRegistry::StateBit(RequestState::Cancelled) | RequestRegistry::kLeft;
    while (!stop_.IsSet()) {
        // Taken before the round: a reversal queued or an entry moving on during it ends the
        // wait at once.
        wake_.Reset();
        const std::uint64_t seen = context_.registry.Generation(kWakeOn);
        const std::uint64_t seen_left = context_.registry.Generation(RequestRegistry::kLeft);
        // Wakes when a reversal is queued or an entry moves on, at the latest after one period
        // (which also ends the pauses between attempts). With nothing entered, only a new
        // reversal (wake_) matters, not the traffic of every sale; with reversals held back by
        // a batch operation, an entry leaving may let them in.
        bool entered = false;
        const WaitFor wait = Round(entered);
        if (entered && context_.dispatch) context_.dispatch();
        switch (wait) {
            case WaitFor::Outcome:
                context_.registry.WaitForChange(seen, context_.period_ms, kWakeOn, wake_);
                break;
            case WaitFor::EntryLeft:
                context_.registry.WaitForChange(seen_left, context_.period_ms, RequestRegistry::kLeft, wake_);
                break;
            case WaitFor::Queued:
                context_.registry.WaitForChange(0, context_.period_ms, RequestRegistry::StateMask{0}, wake_);
                break;
        }
    }
}

ReverseWorker::WaitFor ReverseWorker::Round(bool& entered) {
    MutexLock lock(mutex_);
    const Tick now = Now();
    RetryJournal(now);
    const bool refused = Submit(now, entered);
    if (!sent_.empty()) Settle();
    if (!sent_.empty()) return WaitFor::Outcome;
    return refused ? WaitFor::EntryLeft : WaitFor::Queued;
}

void ReverseWorker::RetryJournal(Tick now) {
    if (context_.journal == nullptr) return;
    const auto unwritten = [](const Held& h) { return !h.journaled; };
    const bool any = std::any_of(queue_.begin(), queue_.end(), unwritten) ||
                     std::any_of(sent_.begin(), sent_.end(), [&](const Sent& s) { return unwritten(s.held); });
    if (!any) return;
    // A full disk refuses every write: try now and then, not every round.
    if (journal_tried_ && TickElapsed(journal_tried_at_, now) < kJournalRetryMs) return;
    journal_tried_ = true;
    journal_tried_at_ = now;
    const auto write = [&](Held& h) {
        if (h.journaled) return true;
        const std::int64_t id = context_.journal->RecordReversal(h.reversal, h.reason);
        if (id == 0) return false;
        h.reversal.journalId = id;
        h.journaled = true;
        Log().Log("Reversal Journaled after a Write Error Acct:%s PurchAmt:%s",
                  AccountForLog(h.reversal.accountNumber).c_str(), h.reversal.purchase.c_str());
        return true;
    };
    for (Held& h : queue_)
        if (!write(h)) return;
    for (Sent& s : sent_)
        if (!write(s.held)) return;
}

bool ReverseWorker::Submit(Tick now, bool& entered) {
    // Shutting down, the dispatcher refuses what is entered: it waits for the next start.
    if (ShuttingDown()) return false;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (TickElapsed(it->since, now) < it->pause_ms) {
            ++it;
            continue;
        }
        // While a batch operation holds the registry exclusively nothing can be entered; the
        // reversals then wait in the queue instead of being lost.
        CRequest entry = it->reversal;
        if (context_.registry.Add(entry) != 0) return true;
        sent_.push_back(Sent{entry.requestId, std::move(*it)});
        entered = true;
        it = queue_.erase(it);
    }
    return false;
}

void ReverseWorker::Settle() {
    std::vector<std::int32_t> ids;
    ids.reserve(sent_.size());
    for (const Sent& s : sent_) ids.push_back(s.id);
    std::vector<RequestView> views;
    context_.registry.Views(ids, views);

    std::vector<Sent> still;
    for (Sent& s : sent_) {
        const auto view = std::find_if(views.begin(), views.end(),
                                       [&](const RequestView& v) { return v.requestId == s.id; });
        if (view == views.end()) {
            // Gone without an answer from the host: sent again as it was.
            s.held.since = Now();
            s.held.pause_ms = 0;
            queue_.push_back(std::move(s.held));
            continue;
        }
        const RequestState was = view->state;
        switch (was) {
            case RequestState::Approved:
            case RequestState::Declined:
            case RequestState::HostFailed:
            case RequestState::Failed:     // the dispatcher could not send it
            case RequestState::Cancelled:  // never meant for a reversal; it must not stay behind
                break;
            default:
                still.push_back(std::move(s));
                continue;
        }
        CRequest r;
        if (!context_.registry.Get(s.id, r) || r.state != was) {
            still.push_back(std::move(s));
            continue;
        }
        // Its journal entry may have been written since it was entered.
        r.journalId = s.held.reversal.journalId;
        if (was == RequestState::Approved || was == RequestState::Declined) {
            // The host answered; what it answered does not matter.
            Log().Log("Completed Reversal (on Attempt# %d) for this Transaction Acct:%s PurchAmt:%s ",
                      r.reversalAttempt, AccountForLog(r.accountNumber).c_str(), r.purchase.c_str());
            Forget(r.journalId);
        } else if (ShuttingDown()) {
            // Cut short by the stop, not refused by the host: no attempt. It stays journaled as
            // it was and waits for the next start.
            s.held.since = Now();
            s.held.pause_ms = 0;
            queue_.push_back(std::move(s.held));
        } else {
            // Never given up: the next attempt rewrites its journal entry.
            const TranCodeId id =
                r.tranCodeId == TranCodeId::CreditReversal ? TranCodeId::CreditReversal : TranCodeId::DebitReversal;
            Held next = Prepare(reversal_reason::kPreviousFailed, r, id, PauseBefore(r.reversalAttempt + 1));
            next.first = s.held.first;
            if (!next.journaled && s.held.journaled) {
                // The entry still holds the earlier attempt, which is as good for a restart.
                next.journaled = true;
            }
            Push(std::move(next));
        }
        context_.registry.MarkAnswered(s.id, was);
        context_.registry.Remove(s.id);
    }
    sent_ = std::move(still);
}

}  // namespace vendrix
