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

std::string ReverseWorker::AccountForLog(const std::string& account) { return account.substr(0, 4) + "..."; }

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

void ReverseWorker::Queue(const std::string& reason, const CRequest& request, TranCodeId id) {
    CRequest reversal = MakeReversal(request, id);
    Log().Log("Adding Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
              reversal.reversalAttempt, AccountForLog(reversal.accountNumber).c_str(), reversal.purchase.c_str(),
              reason.c_str());
    Enqueue(std::move(reversal), reason);
}

void ReverseWorker::Enqueue(CRequest reversal, const std::string& reason) {
    if (context_.journal != nullptr) {
        // On disk before it is queued: from here on a stop or a crash cannot lose it.
        const std::int64_t id = context_.journal->RecordReversal(reversal, reason);
        if (id != 0) {
            reversal.journalId = id;
        } else {
            // Still sent; an intent entry it came from (journalId kept) is cleared at its end.
            Log().Log("Reversal Journal Write Error - Reversal kept in memory only Acct:%s PurchAmt:%s",
                      AccountForLog(reversal.accountNumber).c_str(), reversal.purchase.c_str());
        }
    }
    // The pending queue never takes an exclusive entry, so it always accepts.
    pending_.Add(reversal);
    wake_.Set();
}

void ReverseWorker::Forget(const CRequest& reversal) {
    if (context_.journal != nullptr && reversal.journalId != 0) context_.journal->Remove(reversal.journalId);
}

void ReverseWorker::Restore(const std::vector<JournalEntry>& entries) {
    for (const JournalEntry& entry : entries) {
        CRequest request = entry.request;
        request.journalId = entry.id;
        if (entry.intent) {
            // The sale may have reached the host and its outcome was never recorded.
            request.tranCodeId = TranCodeId::DebitSale;
            request.reversalAttempt = 0;
            QueueReversal(reversal_reason::kInFlight, request);
            continue;
        }
        CRequest reversal = MakeReversal(request, request.tranCodeId);
        reversal.reversalAttempt = request.reversalAttempt;  // as journaled: a restart is no attempt
        Log().Log("Restoring Reversal (Attempt# %d) for this Transaction Acct:%s PurchAmt:%s -- because %s",
                  reversal.reversalAttempt, AccountForLog(reversal.accountNumber).c_str(), reversal.purchase.c_str(),
                  entry.reason.c_str());
        pending_.Add(reversal);
    }
    wake_.Set();
}

void ReverseWorker::QueueReversal(const std::string& reason, const CRequest& request) {
    if (request.tranCodeId == TranCodeId::CreditReversal) {
        QueueCreditReversal(reason, request);
        return;
    }
    Queue(reason, request, TranCodeId::DebitReversal);
}

void ReverseWorker::QueueCreditReversal(const std::string& reason, const CRequest& request) {
    Queue(reason, request, TranCodeId::CreditReversal);
}

void ReverseWorker::AddReversal(const CRequest& request, const std::string& reason) {
    const bool debit = request.tranCodeId == TranCodeId::DebitSale || request.tranCodeId == TranCodeId::DebitReversal;
    if (debit)
        QueueReversal(reason, request);
    else
        QueueCreditReversal(reason, request);
}

std::string ReverseWorker::LastErrorText() const {
    MutexLock lock(error_mutex_);
    return last_error_;
}

bool ReverseWorker::Start() {
    if (thread_.joinable()) return true;
    if (context_.journal != nullptr) {
        // What an earlier run left queued is in the journal and comes back through Restore.
        pending_.Clear();
        submitted_.clear();
    }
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
        Round();
        // Wakes when a reversal is queued or an entry moves on, at the latest after one period.
        // With nothing sent, only a new reversal (wake_) matters, not the traffic of every sale;
        // with reversals queued but not entered (a batch operation held the registry), an entry
        // leaving may let them in.
        if (!submitted_.empty()) {
            context_.registry.WaitForChange(seen, context_.period_ms, kWakeOn, wake_);
        } else if (pending_.Count() > 0) {
            context_.registry.WaitForChange(seen_left, context_.period_ms, RequestRegistry::kLeft, wake_);
        } else {
            context_.registry.WaitForChange(0, context_.period_ms, RequestRegistry::StateMask{0}, wake_);
        }
    }
}

void ReverseWorker::Round() {
    // Submit what is queued. While a batch operation holds the registry exclusively nothing can
    // be entered; the reversals then wait in the queue instead of being lost.
    std::vector<CRequest> queued;
    pending_.Snapshot(queued);
    for (CRequest& reversal : queued) {
        const std::int32_t pending_id = reversal.requestId;
        if (context_.registry.Add(reversal) != 0) break;
        pending_.Remove(pending_id);
        submitted_.push_back(reversal.requestId);
    }
    if (submitted_.empty()) return;

    // Look at the outcome of the submitted ones; only a finished one is copied out.
    std::vector<RequestView> mine;
    context_.registry.Views(submitted_, mine);
    for (const RequestView& view : mine) {
        const RequestState was = view.state;
        switch (was) {
            case RequestState::Approved:
            case RequestState::Declined:
            case RequestState::HostFailed:
            case RequestState::Failed:     // the dispatcher could not send it
            case RequestState::Cancelled:  // never meant for a reversal; it must not stay behind
                break;
            default:
                continue;
        }
        CRequest r;
        if (!context_.registry.Get(view.requestId, r) || r.state != was) continue;
        if (was == RequestState::Approved || was == RequestState::Declined) {
            // The host answered; what it answered does not matter.
            Log().Log("Completed Reversal (on Attempt# %d) for this Transaction Acct:%s PurchAmt:%s ",
                      r.reversalAttempt, AccountForLog(r.accountNumber).c_str(), r.purchase.c_str());
            Forget(r);
        } else if (context_.shutdown != nullptr && context_.shutdown->IsSet()) {
            // Cut short by the stop, not refused by the host: it stays journaled as it was and
            // is sent again after the restart.
        } else if (r.reversalAttempt < kMaxAttempts) {
            QueueReversal(reversal_reason::kPreviousFailed, r);  // rewrites its journal entry
        } else {
            Forget(r);
        }
        context_.registry.MarkAnswered(r.requestId, was);
    }

    // Clean up the finished ones, and forget those that left the registry some other way.
    context_.registry.Views(submitted_, mine);
    std::vector<std::int32_t> still;
    for (const RequestView& r : mine) {
        if (r.state == RequestState::Answered)
            context_.registry.Remove(r.requestId);
        else
            still.push_back(r.requestId);
    }
    submitted_ = std::move(still);
}

}  // namespace vendrix
