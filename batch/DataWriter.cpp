#include "batch/DataWriter.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "batch/BatchTime.h"
#include "batch/CBatchSet.h"
#include "batch/DatabaseVersioning.h"
#include "batch/EmbeddedScripts.h"
#include "batch/ReversalJournalStore.h"
#include "batch/VersionInfo.h"
#include "config/ParameterStore.h"
#include "db/kvCDBException.h"
#include "db/kvCRecordset.h"
#include "db/SecuredString.h"
#include "db/kvDatabaseConnection.h"
#include "db/kvSQLiteConnection.h"
#include "db/kvStatement.h"
#include "log/ServerLog.h"
#include "platform/Money.h"
#include "platform/Required.h"
#include "transaction/ApprovalReversal.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestRegistry.h"
#include "transaction/ReversalSink.h"

namespace vendrix {

namespace {

// The states this thread acts on; other entries are not copied for it.
constexpr RequestRegistry::StateMask kActsOn =
    RequestRegistry::StateBit(RequestState::Queued) | RequestRegistry::StateBit(RequestState::Approved) |
    RequestRegistry::StateBit(RequestState::BatchOperation) | RequestRegistry::StateBit(RequestState::DbCheck);
// The changes that wake it: of the queued entries only those it records itself, not every sale.
constexpr RequestRegistry::StateMask kWakeOn =
    (kActsOn & ~RequestRegistry::StateBit(RequestState::Queued)) | RequestRegistry::kStoreQueued;
// The same when the host worker that got an approval records it (RecordApproved).
constexpr RequestRegistry::StateMask kWakeOnButApprovals = kWakeOn & ~RequestRegistry::StateBit(RequestState::Approved);

}  // namespace

DataWriter::Lease::Lease(DataWriter& writer) : writer_(writer) {
    writer_.lease_.lock();
    writer_.dbThread_.Bind();
}

DataWriter::Lease::~Lease() {
    // Back to the writer thread while it runs; before it starts and after it ends, to anybody.
    writer_.dbThread_.BindTo(writer_.home_.load());
    writer_.lease_.unlock();
    // Approvals posted while it was held: their workers left them to the holder.
    if (writer_.approvalsWaiting_.load()) writer_.DrainApprovals();
}

DataWriter::DataWriter(DataWriterSetup setup) : setup_(std::move(setup)) {
    Required(setup_.log, "DataWriterSetup::log");
}

DataWriter::~DataWriter() { Stop(); }

std::string DataWriter::ErrorText() const {
    MutexLock lock(textMutex_);
    return errorText_;
}

std::string DataWriter::Path() const {
    MutexLock lock(textMutex_);
    return path_;
}

void DataWriter::SetErrorText(const std::string& text) {
    MutexLock lock(textMutex_);
    errorText_ = text;
}

std::string DataWriter::BatchNoText() const {
    char text[16];
    std::snprintf(text, sizeof text, "%03d", BatchNumber());
    return text;
}

std::time_t DataWriter::Now() const { return setup_.clock ? setup_.clock() : std::time(nullptr); }

ServerLog& DataWriter::Log() const { return *setup_.log; }

RequestContext DataWriter::Context() const {
    RequestContext ctx;
    ctx.crypto = setup_.crypto;
    ctx.counters = setup_.counters;
    ctx.log = setup_.log;
    if (setup_.parameters != nullptr) {
        const ParameterStore params = setup_.parameters->Snapshot();
        ctx.merchantId = params.Value(kMerchantId);
        ctx.terminalId = params.Value(kTerminalId);
        ctx.merchantCategory = params.Value(kMerchantCategory);
        ctx.useToken = params.Value(kUseToken);
    }
    return ctx;
}

// ---- lifecycle --------------------------------------------------------------------------

bool DataWriter::Start() {
    if (thread_.joinable()) return started_.IsSet();
    if (setup_.registry == nullptr || setup_.counters == nullptr || setup_.crypto == nullptr) {
        SetErrorText("The Database Processing thread could NOT be started.\r\nThis error is FATAL!");
        return false;
    }
    failed_.Reset();
    started_.Reset();
    stop_.Reset();
    SetErrorText({});

    std::string path;
    std::string error;
    if (!CreateOrVerifyDatabase(db_, path, error, CreateScript(), UpdateScript(), kDatabaseLabel, kDatabaseAddLetter,
                                setup_.baseDirectory, kFileVersion, setup_.log)) {
        SetErrorText("Failed to create/open/verify the database: (filename: \"" + path + "\"), (error: \"" + error +
                     "\")");
        return false;
    }
    {
        MutexLock lock(textMutex_);
        path_ = path;
    }

    try {
        thread_ = std::thread(&DataWriter::ThreadMain, this);
    } catch (const std::system_error&) {
        const char* text = "The Database Processing thread could NOT be started.\r\nThis error is FATAL!";
        Log().Log("%s", text);
        SetErrorText(text);
        return false;
    }

    if (Event::WaitAny({&failed_, &started_}) == 0) {
        thread_.join();
        home_.store(std::thread::id());
        dbThread_.Unbind();
        db_.Close();
        return false;
    }
    return true;
}

void DataWriter::Stop() {
    stop_.Set();
    if (thread_.joinable()) thread_.join();
    home_.store(std::thread::id());
    dbThread_.Unbind();
    db_.Close();
    started_.Reset();
}

void DataWriter::ThreadMain() {
    home_.store(std::this_thread::get_id());
    dbThread_.Bind();
    pthread_setname_np(pthread_self(), "DatabaseProcess");
    {
        Lease lease(*this);
        if (!ThreadStartUp()) {
            db_.Close();
            failed_.Set();
            return;
        }
        compatible_.store(CheckDatabaseStamp(db_));
    }
    started_.Set();

    const RequestRegistry::StateMask wakeOn = setup_.workersRecordApprovals ? kWakeOnButApprovals : kWakeOn;
    while (!stop_.IsSet()) {
        // Taken before the scan: a change made meanwhile, ours included, starts the next scan at once.
        const std::uint64_t seen = setup_.registry->Generation(wakeOn);
        bool again = false;
        try {
            Lease lease(*this);
            publishedApproved_ = false;
            if (!RunCycle()) CheckpointAfterJournalDeletions();
            // Its own local approvals (Queued -> Approved) are recorded by the next scan at once.
            again = publishedApproved_;
        } catch (const std::exception& e) {
            // Handlers catch database errors themselves; this keeps the thread alive on anything else.
            Log().Log("Database Processing Error [%s]", e.what());
        }
        if (stop_.IsSet()) break;
        if (again) continue;
        setup_.registry->WaitForChange(seen, setup_.periodMs, wakeOn, stop_);
    }
    Lease lease(*this);
    db_.Close();
}

bool DataWriter::ThreadStartUp() {
    try {
        db_.Close();
        if (setup_.busyTimeoutMs >= 0) db_.SetBusyTimeout(setup_.busyTimeoutMs);
        db_.Open(Path(), 8);
        UseWriteAheadLog(db_);
        durable_ = true;
        // This connection removes journal intents; their card data must not stay in free pages.
        ReversalJournalStore::UseSecureDelete(db_);
        ReadBatchNumber();
        if (setup_.recoverSettlement) setup_.recoverSettlement(*this);
        LoadCounters();
        return true;
    } catch (const kvCDBException& e) {
        SetErrorText(e.m_strError);
        return false;
    }
}

void DataWriter::ReadBatchNumber() {
    CBatchSet set(&db_, Path());
    if (!set.Open()) throw kvCDBException("The database could not be opened.");
    int number = 0;
    set.m_strFilter = "IsOpen = 1 AND IsHeld = 0";
    set.m_strSort = "Sequence DESC";
    set.Requery();
    if (!set.IsEOF()) number = std::atoi(set.m_BatchNo.c_str());
    if (number == 0) {
        set.m_strFilter = "IsHeld = 0";
        set.m_strSort = "Id DESC";
        set.Requery();
        if (set.IsEOF()) {
            number = 1;
        } else {
            number = std::atoi(set.m_BatchNo.c_str()) + 1;
            if (number >= 1000 || number < 1) number = 1;
        }
    }
    set.Close();
    SetBatchNumber(number);
}

void DataWriter::SetBatchNumber(int number) {
    AssertOnDatabaseThread();
    batchNumber_.store(number);
    setup_.counters->SetBatchNumber(number);
}

void DataWriter::LoadCounters() {
    AssertOnDatabaseThread();
    auto scalar = [this](const char* sql, const char* column) {
        kvCRecordset set(&db_);
        if (!set.OpenSQL(sql)) throw kvCDBException("The database is not open.");
        std::string value = "0";
        set.GetFieldValue(column, value);
        set.Close();
        return std::atoi(value.c_str());
    };
    const int openItems = scalar("SELECT Count(*) AS [Count] FROM BATCH WHERE IsOpen = 1", "Count");
    const int lastOpen =
        scalar("SELECT  max(Sequence) AS [Sequence] FROM BATCH WHERE IsOpen = 1 AND IsHeld = 0", "Sequence");
    const int lastHeld =
        scalar("SELECT  max(Sequence) AS [Sequence] FROM BATCH WHERE IsOpen = 1 AND IsHeld = 1", "Sequence");
    setup_.counters->SetOpenItems(openItems);
    setup_.counters->SetSequences(lastOpen, lastHeld);
}

// ---- other threads' writer work --------------------------------------------------------

std::optional<bool> DataWriter::CheckDatabase(std::string& error) {
    if (!started_.IsSet() || stop_.IsSet()) return std::nullopt;
    Lease lease(*this);
    if (!db_.IsOpen()) return std::nullopt;  // the writer thread has ended meanwhile
    try {
        SetCommitsDurable(false);
    } catch (const kvCDBException&) {
        // then it is committed durably, which is only slower
    }
    const bool written = ScratchWrite(db_, error, Log());
    RestoreDurableCommits();
    return written;
}

void DataWriter::RecordApproved() {
    approvalsWaiting_ = true;
    DrainApprovals();
}

void DataWriter::DrainApprovals() {
    // Word left after the last look below, by a caller that found the lease taken, is seen by
    // the next round of this loop (or by whoever holds the lease then, as it lets go).
    while (approvalsWaiting_.load()) {
        if (!started_.IsSet() || stop_.IsSet()) return;  // the writer thread's scans take them
        if (!lease_.try_lock()) return;                  // its holder records them
        dbThread_.Bind();
        while (approvalsWaiting_.exchange(false) && db_.IsOpen()) {
            try {
                RecordWaitingApprovals();
            } catch (const std::exception& e) {
                // As on the writer thread: nothing of it was published, and a later scan tries again.
                Log().Log("Database Processing Error [%s]", e.what());
            }
        }
        dbThread_.BindTo(home_.load());
        lease_.unlock();
    }
}

void DataWriter::RecordWaitingApprovals() {
    std::vector<RequestView> approved;
    setup_.registry->Views(approved, RequestRegistry::StateBit(RequestState::Approved));
    // A reversal's approval is the reversal worker's; it has no row.
    approved.erase(std::remove_if(approved.begin(), approved.end(),
                                  [](const RequestView& v) {
                                      return v.tranCodeId == TranCodeId::DebitReversal ||
                                             v.tranCodeId == TranCodeId::CreditReversal;
                                  }),
                   approved.end());
    if (approved.empty()) return;
    RunRowWork(approved);
    RestoreDurableCommits();
}

// ---- the scan -----------------------------------------------------------------------------

bool DataWriter::RunCycle() {
    AssertOnDatabaseThread();
    // Which entries are ours is told from their views; only those worked on are copied out.
    std::vector<RequestView> snapshot;
    setup_.registry->Views(snapshot, kActsOn);
    if (snapshot.empty()) return false;
    const bool rowWork = std::any_of(snapshot.begin(), snapshot.end(), [](const RequestView& r) {
        return r.state == RequestState::Queued || r.state == RequestState::Approved ||
               r.state == RequestState::DbCheck;
    });
    if (rowWork) RunRowWork(snapshot);
    // A batch operation is handed over only when it is the one entry left, so it never shares a
    // scan with row work; it runs its own transactions, durable ones (else it waits for the next
    // cycle).
    RestoreDurableCommits();
    if (durable_) HandleBatchOperation(snapshot);
    return true;
}

void DataWriter::CheckpointAfterJournalDeletions() {
    AssertOnDatabaseThread();
    if (setup_.journal != nullptr && setup_.journal->TakeDeletions()) journalRowsDeleted_ = true;
    kvDatabaseConnection* connection = db_.Connection();
    if (!journalRowsDeleted_ || connection == nullptr || !db_.IsOpen()) return;
    // No wait on another connection's lock: a reader or writer now means the writer is not idle
    // after all, and the next idle scan tries again.
    db_.SetBusyTimeout(0);
    bool complete = false;
    try {
        std::unique_ptr<kvStatement> checkpoint =
            connection->PrepareStatement(SecuredString("PRAGMA wal_checkpoint(TRUNCATE)"), false);
        kvStructure row;
        complete = checkpoint->Fetch(row) && row.Size() >= 1 && row.ValueAt(0).AsInteger() == 0;
    } catch (const std::exception&) {
        complete = false;  // busy or failed (either layer's exception): kept for the next idle scan
    }
    db_.SetBusyTimeout(setup_.busyTimeoutMs >= 0 ? setup_.busyTimeoutMs : kvSQLiteConnection::kDefaultBusyTimeoutMs);
    if (complete) journalRowsDeleted_ = false;
}

void DataWriter::RunRowWork(const std::vector<RequestView>& snapshot) {
    outcomes_.clear();
    checks_.clear();
    reversals_.clear();
    groupBroken_ = false;
    const std::int32_t openItems = setup_.counters->OpenItems();
    std::string failure;
    const bool checks_only = std::all_of(snapshot.begin(), snapshot.end(),
                                         [](const RequestView& v) { return v.state == RequestState::DbCheck; });
    try {
        // Every path below ends its transaction; one still open could only hold unreported work.
        if (db_.InTransaction()) db_.ExecuteSQL("ROLLBACK", false);
        SetCommitsDurable(!checks_only);
        db_.ExecuteSQL("BEGIN IMMEDIATE", false);
        grouped_ = true;
    } catch (const kvCDBException& e) {
        failure = e.m_strError;
    }
    if (grouped_) {
        try {
            RunRowHandlers(snapshot);
        } catch (...) {
            // Nothing of this scan is published; its requests stay where they were for the next.
            grouped_ = false;
            AbandonGroup(openItems);
            RestoreDurableCommits();
            throw;
        }
        grouped_ = false;
        try {
            if (groupBroken_ || !db_.InTransaction()) throw kvCDBException("the transaction was ended by an error");
            db_.ExecuteSQL("COMMIT", false);
            // Durable commits come back after the answers are out (RunCycle), before any other write.
            for (const auto& [request, reason] : reversals_) setup_.reversals->AddReversal(request, reason);
            for (const auto& [request, from] : outcomes_) {
                if (request.state == RequestState::Approved) publishedApproved_ = true;
                setup_.registry->PostStoreResult(request.requestId, from, request);
            }
            for (const DbCheckAnswer& check : checks_) PostDbCheck(check);
            outcomes_.clear();
            checks_.clear();
            reversals_.clear();
            return;
        } catch (const kvCDBException& e) {
            failure = e.m_strError;
            AbandonGroup(openItems);
        }
    }
    // Written one at a time, each commit waits for the disk again; nothing is written unsynced.
    RestoreDurableCommits();
    if (!durable_) return;
    Log().Log("Database Write Error -> %s [the requests are written one at a time]", failure.c_str());
    retrying_ = true;
    RunRowHandlers(snapshot);
    retrying_ = false;
}

void DataWriter::SetCommitsDurable(bool durable) {
    if (durable == durable_) return;
    db_.ExecuteSQL(durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", true);
    durable_ = durable;
}

void DataWriter::RestoreDurableCommits() noexcept {
    try {
        SetCommitsDurable(true);
    } catch (...) {
        // Left as it is, nothing else is written: the next scan and a batch operation first
        // make their commits durable again or write nothing.
        Log().Log("Database Processing Error [commits could not be made durable again]");
    }
}

void DataWriter::AbandonGroup(std::int32_t openItems) {
    try {
        if (db_.InTransaction()) db_.ExecuteSQL("ROLLBACK", false);
    } catch (const kvCDBException&) {
        // the rollback failing leaves nothing more to undo here
    }
    // Nothing of the scan reached the file: its results are dropped (the caller writes its rows
    // again or leaves them to the next scan). Record numbers it drew stay unused, as other
    // threads draw them too.
    outcomes_.clear();
    checks_.clear();
    reversals_.clear();
    setup_.counters->SetOpenItems(openItems);
}

void DataWriter::RunRowHandlers(const std::vector<RequestView>& snapshot) {
    HandleQueued(snapshot);
    HandleApproved(snapshot);
    HandleScratchWrites(snapshot);
}

bool DataWriter::GroupIntact() {
    if (!grouped_) return true;
    // SQLite ends a transaction by itself after some failures (a full disk, an I/O error); the
    // statements after that would each commit alone, so the scan stops and is written again.
    if (!groupBroken_ && !db_.InTransaction()) groupBroken_ = true;
    return !groupBroken_;
}

void DataWriter::Publish(const CRequest& request, RequestState from) {
    if (grouped_) {
        outcomes_.emplace_back(request, from);
    } else {
        if (request.state == RequestState::Approved) publishedApproved_ = true;
        setup_.registry->PostStoreResult(request.requestId, from, request);
    }
}

void DataWriter::PostDbCheck(const DbCheckAnswer& check) {
    setup_.registry->AnswerDbCheck(check.id, check.written, check.error);
}

bool DataWriter::TakeEntry(const RequestView& view, CRequest& request) const {
    // The view is from the start of the scan; an entry moved on or removed since is not ours.
    return setup_.registry->Get(view.requestId, request) && request.state == view.state;
}

void DataWriter::QueueReversal(const CRequest& request, const char* reason) {
    if (setup_.reversals == nullptr) return;
    if (grouped_) {
        reversals_.emplace_back(request, reason);
    } else {
        setup_.reversals->AddReversal(request, reason);
    }
}

void DataWriter::QueueNotRecordedReversal(const CRequest& request) {
    CRequest original;
    if (ApprovalReversal(request, original)) QueueReversal(original, reversal_reason::kNotRecorded);
}

void DataWriter::HandleQueued(const std::vector<RequestView>& snapshot) {
    for (const RequestView& entry : snapshot) {
        if (entry.state != RequestState::Queued || !IsBatchStoreOperation(entry.tranCodeId)) continue;
        if (!GroupIntact()) return;
        const TranCodeId code = entry.tranCodeId;
        int result = 0;
        CRequest request;
        if (!TakeEntry(entry, request)) continue;
        switch (code) {
            case TranCodeId::PreAuthCapture:
            case TranCodeId::AdjustByRecordNo:
            case TranCodeId::PreAuthCaptureByRecordNo:
                result = UpdateOriginal(request);
                break;
            case TranCodeId::VoidSale:
            case TranCodeId::VoidReturn:
            case TranCodeId::VoidSaleByRecordNo:
            case TranCodeId::VoidReturnByRecordNo:
                result = MarkOriginalVoid(request);
                break;
            case TranCodeId::Return:
            case TranCodeId::VoiceAuth: {
                const std::time_t now = Now();
                request.indicators = std::string(20, ' ');
                request.indicators.replace(0, 2, code == TranCodeId::Return ? "16" : "21");
                request.hostMonthYear = MonthDayText(now);
                request.hostTime = HourMinuteText(now);
                request.recordNo = setup_.counters->NextOpenRecordNo();
                break;
            }
            default:
                continue;  // the dispatcher's
        }
        if (result == 0) {
            request.state = RequestState::Approved;
        } else {
            request.state = RequestState::Failed;
            switch (result) {
                case 1: request.returnCode = 1500; break;
                case 4: request.returnCode = 4013; break;
                case 5: request.returnCode = 4012; break;
                case 6: request.returnCode = 4015; break;  // "Batch Settlement in Progress."
                default: request.returnCode = 4014; break;
            }
        }
        Publish(request, RequestState::Queued);
    }
}

void DataWriter::HandleApproved(const std::vector<RequestView>& snapshot) {
    for (const RequestView& entry : snapshot) {
        if (entry.state != RequestState::Approved) continue;
        if (entry.tranCodeId == TranCodeId::DebitReversal || entry.tranCodeId == TranCodeId::CreditReversal) continue;
        if (!GroupIntact()) return;
        CRequest request;
        if (!TakeEntry(entry, request)) continue;
        // Taken before the row is written: one its session gives up later is still recorded.
        RequestView now;
        const bool withdrawn = setup_.registry->View(entry.requestId, now) && now.withdrawn;
        WriteApproved(request, withdrawn);
        Publish(request, RequestState::Approved);
    }
}

void DataWriter::WriteApproved(CRequest& request, bool withdrawn) {
    ServerLog& log = Log();
    const std::string lastFour =
        request.accountNumber.size() > 4 ? request.accountNumber.substr(request.accountNumber.size() - 4)
                                         : request.accountNumber;
    const std::string amount = Money::FromCentDigits(request.authorize).DecimalText();
    if (!retrying_) {  // already written once by the scan that failed
        log.Log("Approved Request -- Acct:XXX...%s Amt:%s From:%s App#:%s", lastFour.c_str(), amount.c_str(),
                request.clientLabel.c_str(), request.hostAuthCode.c_str());
    }

    switch (request.tranCodeId) {
        case TranCodeId::ReverseFsaSale: {
            const int result = MarkOriginalVoid(request);
            if (result != 0) {
                const char* why = result == 1   ? "DATABASE ERROR"
                                  : result == 2 ? "REC NOT FOUND"
                                  : result == 4 ? "VOID FOUND"
                                  : result == 6 ? "SETTLEMENT IN PROGRESS"
                                                : "DEBIT FOUND";
                log.Log("Error Marking FSAReversal as Void [%s]", why);
            } else {
                request.BuildReply(std::string(), Context());
            }
            request.state = RequestState::Recorded;
            return;
        }
        case TranCodeId::VoidSale:
        case TranCodeId::VoidSaleByRecordNo:
            QueueReversal(request, reversal_reason::kVoided);
            request.BuildLocalReply(Context());
            request.state = RequestState::Recorded;
            return;
        case TranCodeId::VoidReturn:
        case TranCodeId::PreAuthCapture:
        case TranCodeId::VoidReturnByRecordNo:
        case TranCodeId::AdjustByRecordNo:
        case TranCodeId::PreAuthCaptureByRecordNo:
            request.BuildLocalReply(Context());
            request.state = RequestState::Recorded;
            return;
        case TranCodeId::AuthOnly:
        case TranCodeId::ZeroAuth:
        case TranCodeId::Balance:
            request.state = RequestState::Recorded;
            return;
        default:
            break;
    }

    if (withdrawn) {
        // Its lane gave up on it and will never hear of it: the batch does not keep what the
        // lane may sell again, and the host gets its approval back.
        log.Log("Approved Request NOT Recorded (client gone) -- Acct:XXX...%s Amt:%s From:%s App#:%s",
                lastFour.c_str(), amount.c_str(), request.clientLabel.c_str(), request.hostAuthCode.c_str());
        request.state = RequestState::Failed;
        request.returnCode = 1500;
        QueueNotRecordedReversal(request);
        return;
    }

    // The row and the end of the sale's journal intent are one unit: inside the scan's
    // transaction a savepoint, alone the whole transaction.
    const bool outermost = !db_.InTransaction();
    bool opened = false;
    try {
        db_.ExecuteSQL("SAVEPOINT approved", true);
        opened = true;
        InsertRow(request);
        if (request.journalId != 0) ReversalJournalStore::RemoveIntent(db_, request.journalId);
        db_.ExecuteSQL("RELEASE approved", true);
        if (request.journalId != 0) journalRowsDeleted_ = true;
        request.journalId = 0;
        setup_.counters->IncrementOpenItems();
        if (request.tranCodeId == TranCodeId::Return || request.tranCodeId == TranCodeId::VoiceAuth) {
            request.BuildLocalReply(Context());
        }
        request.state = RequestState::Recorded;
    } catch (const kvCDBException& e) {
        if (opened) {
            try {
                if (outermost) {
                    if (db_.InTransaction()) db_.ExecuteSQL("ROLLBACK", true);
                } else if (db_.InTransaction()) {
                    db_.ExecuteSQL("ROLLBACK TO approved", true);
                    db_.ExecuteSQL("RELEASE approved", true);
                }
            } catch (const kvCDBException&) {
                // the transaction already ended with the failure
            }
        }
        log.Log("Database Write Error -> %s \r\nAcct:XXX...%s \r\nAmt:%s \r\nFrom:%s \r\nApp#:%s", e.m_strError.c_str(),
                lastFour.c_str(), amount.c_str(), request.clientLabel.c_str(), request.hostAuthCode.c_str());
        request.state = RequestState::Failed;
        request.returnCode = 1500;
        // The host approved what the batch does not hold: give it back.
        QueueNotRecordedReversal(request);
    }
}

void DataWriter::HandleBatchOperation(const std::vector<RequestView>& snapshot) {
    for (const RequestView& entry : snapshot) {
        if (entry.state != RequestState::BatchOperation) continue;
        if (entry.tranCodeId != TranCodeId::BatchClose && entry.tranCodeId != TranCodeId::DeleteHolds) continue;
        CRequest request;
        if (!TakeEntry(entry, request)) continue;
        std::int32_t code = 0;
        if (request.tranCodeId == TranCodeId::DeleteHolds) {
            code = DeleteHolds(request);
        } else if (setup_.batchClose) {
            code = setup_.batchClose(request, *this);
        } else {
            request.errorText = "Batch close is not available.";
            code = 4003;
        }
        if (code == 1000) {
            request.state = RequestState::Recorded;
        } else {
            request.state = RequestState::BatchFailed;
            request.returnCode = code;
        }
        setup_.registry->PostBatchOperationResult(request.requestId, request);
        return;  // one batch operation per scan
    }
}

void DataWriter::HandleScratchWrites(const std::vector<RequestView>& snapshot) {
    for (const RequestView& entry : snapshot) {
        if (entry.state != RequestState::DbCheck) continue;
        if (!GroupIntact()) return;
        DbCheckAnswer check{entry.requestId, false, std::string()};
        check.written = ScratchWrite(db_, check.error, Log());
        if (grouped_) {
            checks_.push_back(std::move(check));
        } else {
            PostDbCheck(check);
        }
    }
}

}  // namespace vendrix
