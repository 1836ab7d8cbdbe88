#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"
#include "transaction/CRequest.h"
#include "transaction/RequestRegistry.h"
#include "transaction/ReversalSink.h"

namespace vendrix {

class ReversalJournal;
class ServerLog;
struct JournalEntry;

// What the reversal worker works with; borrowed, must outlive the worker.
struct ReverseWorkerContext {
    RequestRegistry& registry;  // the main request registry the dispatcher scans
    ServerLog* log = nullptr;   // required
    std::uint32_t period_ms = 150;  // longest wait between two rounds
    ReversalJournal* journal = nullptr;  // where reversals are kept until they end; null: memory only
    const Event* shutdown = nullptr;     // set while the dispatcher stops; null: never
};

// Sends the host a reversal of an authorization whose outcome is uncertain (a debit sale) or
// that was voided (a credit sale). Reversals are queued with a reason into a pending queue of
// their own; the worker thread enters them into the main registry as ordinary Queued requests
// (DebitReversal or CreditReversal), which the dispatcher sends like any other, watches their
// outcome (Approved or Declined: done; HostFailed, Failed or Cancelled: failed), moves each
// finished one to Answered (MarkAnswered) and removes it, and queues one more attempt after a
// failure: at most two attempts per reversal. Reversals have no client and no reply.
//
// With a journal, every reversal is journaled before it is queued (its next attempt rewrites the
// same entry) and removed only when the host answered it or its last attempt failed; a failure
// seen while the dispatcher shuts down is no attempt at all and stays journaled. Restore() queues
// the journaled ones again at start-up. A reversal that cannot be journaled is still sent, from
// memory only.
//
// Threads: the Queue* calls and AddReversal from any thread (dispatcher workers, the batch
// writer). Start/Stop from the start-up/shutdown thread. `submitted_` is touched only by the
// worker thread; both queues have their own locks.
class ReverseWorker final : public ReversalSink {
public:
    static constexpr const char* kThreadFailedText = "The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!";
    static constexpr std::int32_t kMaxAttempts = 2;

    explicit ReverseWorker(ReverseWorkerContext context);
    ~ReverseWorker() override;  // Stop()
    ReverseWorker(const ReverseWorker&) = delete;
    ReverseWorker& operator=(const ReverseWorker&) = delete;

    // A debit reversal of `request` (a credit one when it is itself a credit reversal).
    void QueueReversal(const std::string& reason, const CRequest& request);
    void QueueCreditReversal(const std::string& reason, const CRequest& request);
    // Debit sales (and their reversals) get a debit reversal, everything else a credit one.
    void AddReversal(const CRequest& request, const std::string& reason) override;

    // Queues the entries a journal kept from an earlier run: reversals as they were (their
    // attempt counts kept), intents of debit sales as new debit reversals. Start-up thread,
    // before the dispatcher runs.
    void Restore(const std::vector<JournalEntry>& entries);

    // False with LastErrorText() when the thread cannot be created.
    bool Start();
    // Ends the thread. Queued and running reversals leave memory with it; with a journal they stay
    // journaled for Restore. Safe to call twice.
    void Stop();
    std::string LastErrorText() const EXCLUDES(error_mutex_);

    int PendingCount() const { return pending_.Count(); }

    // The reversal request made from `original`: every host result cleared, code `id`, Queued,
    // one attempt more. Card data, amounts, trace number and original values are kept.
    static CRequest MakeReversal(const CRequest& original, TranCodeId id);
    // The account as the log lines show it: its first four characters and "...".
    static std::string AccountForLog(const std::string& account);

private:
    void Queue(const std::string& reason, const CRequest& request, TranCodeId id);
    void Enqueue(CRequest reversal, const std::string& reason);
    void Forget(const CRequest& reversal);  // its journal entry, at its end
    void ThreadMain();
    void Round();
    ServerLog& Log();

    ReverseWorkerContext context_;
    RequestRegistry pending_;
    std::vector<std::int32_t> submitted_;
    Event started_{Event::Mode::Manual};
    Event stop_{Event::Mode::Manual};
    Event wake_{Event::Mode::Manual};  // a reversal was queued, or the stop: the round runs now
    std::thread thread_;
    mutable Mutex error_mutex_;
    std::string last_error_ GUARDED_BY(error_mutex_);
};

}  // namespace vendrix
