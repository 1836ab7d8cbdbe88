#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/Tick.h"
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
    const TickSource* clock = nullptr;   // the pauses between attempts; null: the monotonic clock
    // Runs the dispatcher's round after reversals were entered (on the worker's thread, no lock
    // held); empty: the dispatcher thread finds them.
    std::function<void()> dispatch{};
};

// Sends the host a reversal of an authorization whose outcome is uncertain (a debit sale) or
// that was voided (a credit sale). Reversals are queued with a reason into a queue of the
// worker's own; the worker thread enters them into the main registry as ordinary Queued requests
// (DebitReversal or CreditReversal), which the dispatcher sends like any other, watches their
// outcome (Approved or Declined: done; HostFailed, Failed or Cancelled: failed), moves each
// finished one to Answered (MarkAnswered) and removes it. Reversals have no client and no reply.
//
// A reversal is tried until the host answers it: the second attempt follows a failure at once,
// every later one after a pause that doubles from kFirstPauseMs up to kLongestPauseMs. A
// reversal waiting out its pause, or held back while an exclusive operation has the registry,
// stays in the queue and out of the registry, so it holds up neither a batch close nor a
// shutdown. Nothing is entered while the shutdown event is set: the dispatcher would refuse it.
//
// With a journal, every reversal is journaled before it is queued (its next attempt rewrites the
// same entry) and removed only when the host answered it. A failure seen while the dispatcher
// shuts down is no attempt at all: the reversal is queued again as it was. Restore() queues the
// journaled ones at start-up. A reversal that cannot be journaled is still sent, from memory, and
// its journal write is tried again every kJournalRetryMs until it succeeds.
//
// Stop keeps what the worker holds: queued reversals stay queued and the ones in the registry
// are taken back into the queue, so a restart of the interfaces in the same process loses none,
// not even one that only memory holds; Restore skips the journal entries the queue already has.
//
// Threads: the Queue* calls, AddReversal, Restore and PendingCount from any thread (dispatcher
// workers, the batch writer, the start-up thread). Start/Stop from the start-up/shutdown thread.
// The queue and the list of entered reversals are guarded by one lock, held by the worker for a
// round (journal writes included: no journal call waits on this worker).
class ReverseWorker final : public ReversalSink {
public:
    static constexpr const char* kThreadFailedText = "The ReverseWorker thread could NOT be started.\r\nThis error is FATAL!";
    // Attempts sent without a pause before them.
    static constexpr std::int32_t kImmediateAttempts = 2;
    static constexpr std::uint32_t kFirstPauseMs = 30 * 1000;
    static constexpr std::uint32_t kLongestPauseMs = 10 * 60 * 1000;
    static constexpr std::uint32_t kJournalRetryMs = 5 * 1000;

    explicit ReverseWorker(ReverseWorkerContext context);
    ~ReverseWorker() override;  // Stop()
    ReverseWorker(const ReverseWorker&) = delete;
    ReverseWorker& operator=(const ReverseWorker&) = delete;

    // A debit reversal of `request` (a credit one when it is itself a credit reversal).
    void QueueReversal(const std::string& reason, const CRequest& request) EXCLUDES(mutex_);
    void QueueCreditReversal(const std::string& reason, const CRequest& request) EXCLUDES(mutex_);
    // Debit sales (and their reversals) get a debit reversal, everything else a credit one.
    void AddReversal(const CRequest& request, const std::string& reason) override EXCLUDES(mutex_);

    // Queues the entries a journal kept: reversals as they were (their attempt counts kept),
    // intents of debit sales as new debit reversals. An entry whose reversal the worker already
    // holds (a restart of the interfaces in the same process) is skipped. Start-up thread,
    // before the dispatcher runs.
    void Restore(const std::vector<JournalEntry>& entries) EXCLUDES(mutex_);

    // False with LastErrorText() when the thread cannot be created.
    bool Start() EXCLUDES(mutex_);
    // Ends the thread, keeping every reversal it holds for the next Start (with a journal they
    // are journaled as well, for Restore after a restart of the process). Safe to call twice.
    void Stop() EXCLUDES(mutex_);
    std::string LastErrorText() const EXCLUDES(error_mutex_);

    // Reversals held outside the registry: queued, waiting for their next attempt, or held back.
    int PendingCount() const EXCLUDES(mutex_);

    // Every reversal not yet answered by the host (queued, held back or out with the host) and
    // how long the oldest has waited since it was first queued in this process (0 when none).
    struct Waiting {
        int count = 0;
        std::uint32_t oldest_ms = 0;
    };
    Waiting WaitingSummary() const EXCLUDES(mutex_);

    // The reversal request made from `original`: every host result cleared, code `id`, Queued,
    // one attempt more. Card data, amounts, trace number and original values are kept.
    static CRequest MakeReversal(const CRequest& original, TranCodeId id);
    // The account as the log lines show it: its first four characters and "...".
    static std::string AccountForLog(const std::string& account);
    // The pause before attempt `attempt`: none for the first two, then kFirstPauseMs doubling
    // up to kLongestPauseMs.
    static std::uint32_t PauseBefore(std::int32_t attempt);

private:
    // A reversal outside the registry.
    struct Held {
        CRequest reversal;           // as it is entered: Queued, its attempt count, its journal entry
        std::string reason;          // why it was queued, for a journal write still to make
        bool journaled = false;      // its journal entry holds this attempt
        Tick since = 0;              // when it was queued
        Tick first = 0;              // when its first attempt was queued (in this process)
        std::uint32_t pause_ms = 0;  // entered once this much time has passed since `since`
    };
    // A reversal entered into the registry under `id`.
    struct Sent {
        std::int32_t id = 0;
        Held held;
    };
    // What the thread waits for after a round.
    enum class WaitFor { Queued, Outcome, EntryLeft };

    void Queue(const std::string& reason, const CRequest& request, TranCodeId id, std::uint32_t pause_ms)
        EXCLUDES(mutex_);
    Held Prepare(const std::string& reason, const CRequest& request, TranCodeId id, std::uint32_t pause_ms);
    void Push(Held held) REQUIRES(mutex_);
    bool Holds(std::int64_t journal_id) const REQUIRES(mutex_);
    void Forget(std::int64_t journal_id);  // a reversal's journal entry, at its end
    void ThreadMain() EXCLUDES(mutex_);
    // `entered`: whether a reversal went into the registry.
    WaitFor Round(bool& entered) EXCLUDES(mutex_);
    void RetryJournal(Tick now) REQUIRES(mutex_);
    bool Submit(Tick now, bool& entered) REQUIRES(mutex_);
    void Settle() REQUIRES(mutex_);
    bool ShuttingDown() const;
    Tick Now() const;
    ServerLog& Log();

    ReverseWorkerContext context_;
    mutable Mutex mutex_;
    std::vector<Held> queue_ GUARDED_BY(mutex_);
    std::vector<Sent> sent_ GUARDED_BY(mutex_);
    bool journal_tried_ GUARDED_BY(mutex_) = false;  // a write was retried at journal_tried_at_
    Tick journal_tried_at_ GUARDED_BY(mutex_) = 0;
    Event started_{Event::Mode::Manual};
    Event stop_{Event::Mode::Manual};
    Event wake_{Event::Mode::Manual};  // a reversal was queued, or the stop: the round runs now
    std::thread thread_;
    mutable Mutex error_mutex_;
    std::string last_error_ GUARDED_BY(error_mutex_);
};

}  // namespace vendrix
