#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/kvCDatabase.h"
#include "platform/Event.h"
#include "platform/ThreadAnnotations.h"
#include "platform/ThreadOwner.h"
#include "transaction/CRequest.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

class BatchCounters;
class CryptoContext;
class DataWriter;
class ParameterHolder;
class ReversalJournalStore;
class ReversalSink;
class ServerLog;

// Batch close, run on the database thread for a BatchClose request handed over in
// BatchOperation. Returns 1000 when the reply is built (the request then goes to Recorded) or a
// return code (1500, 4016, 4003 with errorText; the request goes to BatchFailed with it). Over
// the dial link it hands each settlement record to the dial link itself (HandToDial) and waits
// for the answer. It may use the writer's database-thread members (Database, BatchNumber,
// SetBatchNumber, LoadCounters, ...).
using BatchCloseHandler = std::function<std::int32_t(CRequest& request, DataWriter& writer)>;

// Run once on the database thread at start, after the batch number has been read and before
// the counters are: deals with a settlement an earlier run left unfinished. Catches its own
// failures.
using SettlementRecovery = std::function<void(DataWriter& writer)>;

// What the writer works with. The pointers are not owned and must outlive the writer.
struct DataWriterSetup {
    RequestRegistry* registry = nullptr;          // required: where requests are taken and put back
    BatchCounters* counters = nullptr;            // required: open items and sequences
    CryptoContext* crypto = nullptr;              // required: stored-data cipher, reply encryption
    const ParameterHolder* parameters = nullptr;  // merchant and terminal id in replies; null: none
    ServerLog* log = nullptr;                     // required
    ReversalSink* reversals = nullptr;            // reversals of voided and unrecorded sales; null: none
    // Its removed rows are checkpointed out of the write-ahead log once the writer is idle; null:
    // only the intents this writer removes itself are.
    ReversalJournalStore* journal = nullptr;
    std::function<std::time_t()> clock;           // time of day for rows and dates; empty: std::time
    std::string baseDirectory;                    // holds the database directory; empty: working dir
    BatchCloseHandler batchClose;                 // empty: BatchClose fails with 4003
    SettlementRecovery recoverSettlement;         // empty: none
    std::uint32_t periodMs = 50;                  // longest wait between two registry scans
    // The host workers record their approvals themselves (RecordApproved): an approval then
    // does not wake the writer thread, whose scans every periodMs are the backstop for it.
    bool workersRecordApprovals = false;
    int busyTimeoutMs = -1;                       // wait for another connection's lock; -1: the default
};

// The "Database Processing" thread: the only writer of the batch database but for the work other
// threads do under its lease (a session's database check, a host worker recording approvals).
// It scans the request registry (waking on its change signal, at the latest every periodMs) and
// acts on the requests that belong to it:
//   Queued:         PreAuthCapture/AdjustByRecordNo/PreAuthCaptureByRecordNo (UpdateOriginal),
//                   VoidSale/VoidReturn/...ByRecordNo (MarkOriginalVoid), local approval of
//                   Return and VoiceAuth -> Approved, or Failed with 4013/4012/4014/1500;
//   Approved:       every approved request but the internal reversals (WriteApproved) ->
//                   Recorded, or Failed with 1500 (normally the host worker that got the
//                   approval records it first: RecordApproved; the scan is the backstop);
//   BatchOperation: BatchClose (the batch close handler) and DeleteHolds -> Recorded, or
//                   BatchFailed with a code;
//   DbCheck:        the scratch write -> DbCheckDone (dbCheckWritten when the write succeeded).
// The scan tells its entries from their views and copies out only those it works on; each result
// goes back through the registry's named transition for it (PostStoreResult,
// PostBatchOperationResult, AnswerDbCheck), which refuses an entry another party has moved on
// meanwhile. A request changed by one handler is seen in its new state only in the next scan.
//
// The row work of one scan (Queued, Approved and DbCheck) runs in one database transaction, and
// its results (registry updates, reversals of voided sales) are published only after the commit, so
// a lane never hears of a write that is not on disk and a busy scan costs one commit instead of
// one or two per request. When the transaction cannot be started, breaks or fails to commit, it
// is rolled back and the scan's requests are written again one at a time, each on its own.
//
// An approved debit sale carries its reversal-journal intent (journalId); the row and the
// intent's removal are one unit (a savepoint), so after a crash the sale is either recorded or
// still journaled for reversal, never both and never neither. A host-approved sale whose row
// cannot be written is answered 1500 and its approval reversed (debit or credit reversal, built
// from the host's answer); like the reversals of voided sales, the reversal is queued only after
// the scan's transaction has ended, since queueing it writes the journal on another connection.
// An approved sale its session has withdrawn (no lane will be told) is handled the same way when
// the scan takes it: not written, reversed, and its entry leaves with the result.
//
// The lease: the connection is used by one thread at a time, whichever holds the lease (a
// Lease object). The writer thread holds it for each scan, its start-up and its idle checkpoint;
// another thread that does writer work holds it for that work. What a scan keeps between its
// steps (its transaction, its results waiting for the commit, whether commits are durable) is
// guarded by the lease.
//
// Start, Stop, IsCompatible, ErrorText, Path: the start-up thread. The members under
// "database thread" may only be called by the lease holder, i.e. from a batch close handler (the
// writer thread's scan holds the lease) or under a Lease.
class DataWriter {
public:
    // Holds the writer's connection for the calling thread until it goes out of scope. It may be
    // taken from any thread, not again by its holder; while the writer thread scans, it waits
    // for the scan to end. Letting it go records the approvals host workers left word of while
    // it was held (RecordApproved). A test holds one to keep the writer's commits back.
    class SCOPED_CAPABILITY Lease {
    public:
        explicit Lease(DataWriter& writer) ACQUIRE(writer.lease_);
        ~Lease() RELEASE();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        DataWriter& writer_;
    };

    explicit DataWriter(DataWriterSetup setup);
    ~DataWriter();  // Stop()
    DataWriter(const DataWriter&) = delete;
    DataWriter& operator=(const DataWriter&) = delete;

    // Creates or verifies the database, starts the thread and waits until it has read the batch
    // number and the counters. False with ErrorText() set when any of that fails.
    bool Start() EXCLUDES(textMutex_);
    // Signals the thread to end, waits for it and closes the database. Safe to call twice.
    void Stop();
    bool IsRunning() const { return started_.IsSet(); }
    // The DB_STAMP check's result (valid after a successful Start).
    bool IsCompatible() const { return compatible_.load(); }
    std::string ErrorText() const EXCLUDES(textMutex_);
    std::string Path() const EXCLUDES(textMutex_);  // the database file (after Start)
    // The current batch number 1..999 (any thread; for display and tests).
    int BatchNumber() const { return batchNumber_.load(); }

    // The database check a lane's session runs before its request is entered (any thread but
    // the writer thread; takes the lease): the scratch write, committed without waiting for the
    // disk (its row is gone again, so there is nothing to keep). True when written, false with
    // the error text (already logged) when not; nothing when the writer thread does not run,
    // and the caller then hands the writer a DbCheck marker instead.
    std::optional<bool> CheckDatabase(std::string& error) EXCLUDES(lease_);
    // Records the approved requests waiting in the registry, as a scan does (one transaction,
    // the results posted after the commit), under the lease: a host worker that has just posted
    // an approval calls it. When the lease is free the caller takes it and records every
    // approval waiting, again while more are posted meanwhile (a group commit); when another
    // thread holds it, the call only leaves word and returns, and that holder records them as it
    // lets the lease go. Any thread but the writer thread; nothing happens while the writer
    // thread does not run (its scans then record them).
    void RecordApproved() EXCLUDES(lease_);

    // ---- database thread ----
    // Debug builds abort when a thread calls in without the lease while the writer thread runs.
    void AssertOnDatabaseThread() const { dbThread_.AssertOwned("the database thread"); }
    kvCDatabase& Database() {
        AssertOnDatabaseThread();
        return db_;
    }
    // Also publishes the number through the counters (the batch totals answer reads it there).
    void SetBatchNumber(int number);
    std::string BatchNoText() const;  // "%03d"
    // Reads the open-item count and the last open and held sequences from the database into
    // the counters. Throws kvCDBException.
    void LoadCounters();
    RequestContext Context() const;  // reply context with a fresh copy of the parameters
    std::time_t Now() const;
    ServerLog& Log() const;
    RequestRegistry& Registry() const { return *setup_.registry; }
    CryptoContext& Crypto() const { return *setup_.crypto; }

    // Record operations, public for the batch close code and for tests that drive them
    // directly; all on the database thread. Results: 0 done, 1 database error, 2 not found,
    // 4 already voided, 5 debit.
    int MarkOriginalVoid(CRequest& request);
    int UpdateOriginal(CRequest& request);
    // 1000 done (reply built), 1500 database error, 4016 no held rows.
    std::int32_t DeleteHolds(CRequest& request);

private:
    void ThreadMain();
    // Takes the lease if it is free and records the approvals while word of them is left.
    void DrainApprovals() EXCLUDES(lease_);
    void RecordWaitingApprovals() REQUIRES(lease_);
    bool ThreadStartUp() REQUIRES(lease_);
    void ReadBatchNumber();
    bool RunCycle() REQUIRES(lease_);  // whether any entry was the writer's
    // Once journal rows have been deleted and the writer has nothing to do: copies the log into
    // the file and truncates it, so that their old page images do not stay in the -wal file.
    void CheckpointAfterJournalDeletions() REQUIRES(lease_);
    // A DbCheck marker's answer, kept until the scan's commit like the other results.
    struct DbCheckAnswer {
        std::int32_t id = 0;
        bool written = false;
        std::string error;
    };

    void RunRowWork(const std::vector<RequestView>& snapshot) REQUIRES(lease_);
    void RunRowHandlers(const std::vector<RequestView>& snapshot) REQUIRES(lease_);
    void AbandonGroup(std::int32_t openItems) REQUIRES(lease_);   // rolls the scan back, drops its results
    // Whether the next commits wait for the disk. Only a scan of database checks alone commits
    // without: a check's row is deleted again in its own transaction, so there is nothing to
    // keep, and the next durable commit syncs the log with its frames anyway. Throws.
    void SetCommitsDurable(bool durable) REQUIRES(lease_);
    void RestoreDurableCommits() noexcept REQUIRES(lease_);  // SetCommitsDurable(true), a failure logged
    bool GroupIntact() REQUIRES(lease_);                          // false once the scan's transaction has broken
    void Publish(const CRequest& request, RequestState from) REQUIRES(lease_);  // now, or after the scan's commit
    void PostDbCheck(const DbCheckAnswer& check);
    // Copies out the entry `view` names while it is still in the view's state.
    bool TakeEntry(const RequestView& view, CRequest& request) const;
    void QueueReversal(const CRequest& request, const char* reason) REQUIRES(lease_);
    void QueueNotRecordedReversal(const CRequest& request) REQUIRES(lease_);
    void HandleQueued(const std::vector<RequestView>& snapshot) REQUIRES(lease_);
    void HandleApproved(const std::vector<RequestView>& snapshot) REQUIRES(lease_);
    void HandleBatchOperation(const std::vector<RequestView>& snapshot) REQUIRES(lease_);
    void HandleScratchWrites(const std::vector<RequestView>& snapshot) REQUIRES(lease_);
    // `withdrawn`: its session gave it up; a row it would make is not written but reversed.
    void WriteApproved(CRequest& request, bool withdrawn = false) REQUIRES(lease_);
    void InsertRow(CRequest& request);  // throws kvCDBException
    void TakeOriginal(CRequest& request, const std::string& freeText, const std::string& eAccount);
    std::string Encipher(const std::string& freeText, const std::string& clear);
    void SetErrorText(const std::string& text) EXCLUDES(textMutex_);

    DataWriterSetup setup_;
    Event failed_{Event::Mode::Auto};
    Event started_{Event::Mode::Manual};
    Event stop_{Event::Mode::Manual};
    std::thread thread_;
    kvCDatabase db_;  // the database thread's connection (opened by CreateOrVerifyDatabase first)
    ThreadOwner dbThread_;  // bound to the lease holder, else to the writer thread while it runs
    std::atomic<std::thread::id> home_{};  // the writer thread while it runs
    Mutex lease_;
    std::atomic<bool> approvalsWaiting_{false};  // word left by RecordApproved
    std::atomic<bool> compatible_{false};
    std::atomic<int> batchNumber_{1};

    // The lease holder's: the scan's transaction and what waits for its commit.
    bool grouped_ GUARDED_BY(lease_) = false;
    bool groupBroken_ GUARDED_BY(lease_) = false;
    bool retrying_ GUARDED_BY(lease_) = false;  // writing a failed scan again, one request at a time
    bool durable_ GUARDED_BY(lease_) = true;    // commits wait for the disk (synchronous FULL)
    bool journalRowsDeleted_ GUARDED_BY(lease_) = false;  // since the last completed checkpoint
    bool publishedApproved_ GUARDED_BY(lease_) = false;  // a scan's result moved an entry to Approved
    // With the state each moves on from.
    std::vector<std::pair<CRequest, RequestState>> outcomes_ GUARDED_BY(lease_);
    std::vector<DbCheckAnswer> checks_ GUARDED_BY(lease_);
    std::vector<std::pair<CRequest, const char*>> reversals_ GUARDED_BY(lease_);  // with their reasons

    mutable Mutex textMutex_;
    std::string errorText_ GUARDED_BY(textMutex_);
    std::string path_ GUARDED_BY(textMutex_);
};

}  // namespace vendrix
