/*
 * Settles the open batch with the host in three steps: a header, detail records two per message,
 * then a trailer. It uses either a Datawire channel or the dial link, then closes the settled rows
 * in the batch database and advances the batch number. A SettlementRecord in the database tracks
 * progress (started, trailer sent, accepted), so a close cut short by a lost answer or a stop is
 * neither uploaded twice nor silently lost. SendBatch refuses while a trailer is unconfirmed, and
 * RecoverSettlement acts on whatever record an earlier close left behind. Each handler call builds
 * a fresh BatchClose around the shared context and the lane's DataWriter.
 */
#include "batch/BatchClose.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "batch/BatchTime.h"
#include "batch/CBatchSet.h"
#include "batch/SettlementRecord.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterStore.h"
#include "crypto/CryptoContext.h"
#include "db/kvCDBException.h"
#include "host/ClientRefGenerator.h"
#include "host/HostLink.h"
#include "host/HostList.h"
#include "log/ServerLog.h"
#include "platform/Event.h"
#include "platform/Money.h"
#include "platform/SiteMetrics.h"
#include "platform/TextFormat.h"
#include "platform/TextWiper.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestRegistry.h"
#include "transaction/HostWorker.h"

namespace vendrix {

namespace {

constexpr const char* kNoHostLine = "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection.";
constexpr const char* kNoHostText = "No (Discovered)Host To Use for Connection.";
constexpr const char* kCriticalStopText = "Critical Stop Condition Detected -- Failed.";

// Every character but the last four replaced by "X".
std::string KeepLastFour(std::string text) {
    // For example, "1234567890" becomes "XXXXXX7890". Text of four characters or fewer is returned
    // unchanged.
    if (text.size() > 4) text.replace(0, text.size() - 4, text.size() - 4, 'X');
    return text;
}

// Local midnight of the day that contains `when`; it becomes the rows' PostDate.
std::time_t DayStart(std::time_t when) {
    std::tm tm = LocalTm(when);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Setting tm_isdst to -1 lets mktime work out daylight saving for midnight itself, instead of
    // keeping the flag of `when`, which could shift the result by an hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

BatchCloseHandler MakeBatchCloseHandler(BatchCloseContext context) {
    // Each call makes its own BatchClose, so channel_, dial_ and exchange_ never carry over
    // between closes. The batch number is read before SendBatch, which advances it on success, so
    // the metrics get the number of the batch being closed.
    return [context](CRequest& request, DataWriter& writer) -> std::int32_t {
        BatchClose close(context, writer);
        const int batch = writer.BatchNumber();
        const std::int32_t code = close.SendBatch(request);
        if (context.metrics != nullptr) context.metrics->BatchCloseEnded(batch, request.adminSuccess, code);
        return code;
    };
}

SettlementRecovery MakeSettlementRecovery(BatchCloseContext context) {
    // Recovery runs against the same context and writer as a close, so it sees the same settlement
    // record and batch number.
    return [context](DataWriter& writer) {
        BatchClose close(context, writer);
        close.RecoverSettlement();
    };
}

BatchClose::BatchClose(const BatchCloseContext& context, DataWriter& writer) : context_(context), writer_(writer) {}

// ---- upload -------------------------------------------------------------------------------

std::int32_t BatchClose::SendBatch(CRequest& request) {
    ServerLog& log = writer_.Log();
    if (context_.criticalStop.IsSet()) {
        // The host may hold a settlement that the file still has open: another upload could
        // settle those rows twice.
        request.errorText = kCriticalStopText;
        log.Log("Batch Close Refused [%s] for %s", kCriticalStopText, request.clientLabel.c_str());
        return 4003;
    }
    // SettlementUnconfirmed also returns true when the record cannot be read, so an unreadable
    // record refuses the close as well.
    if (SettlementUnconfirmed(request)) return 4003;
    const ParameterStore params = context_.parameters.Snapshot();
    const int method = std::atoi(params.Value(kTransportMethod).c_str());
    // Transport method 2 always dials. Method 1 dials when the line is connected; otherwise it
    // tries Datawire first and falls back to the dial link if that connection fails. Any other
    // value uses Datawire only.
    dial_ = method == 2 || (method == 1 && context_.lineConnected != nullptr && context_.lineConnected->IsSet());
    if (!dial_) {
        std::string error;
        if (!ConnectDatawire(error)) {
            if (method == 1) {
                dial_ = true;
            } else {
                request.errorText = error;
                log.Log("RESPONSE from CARDNET INTERFACE ->[%s] for %s", error.c_str(), request.clientLabel.c_str());
                return 4003;
            }
        }
    }

    std::vector<StoredRow> rows;
    std::int32_t code = 0;
    // On failure, code holds 1500 for a database or card-data error, or 4016 for an empty batch.
    if (!ReadSettleableRows(rows, code)) return code;
    try {
        // The record is started before anything reaches the host. A stop during the header or the
        // details therefore leaves it Started, which recovery reports as safe to upload again.
        SettlementRecord::Start(writer_.Database(), writer_.BatchNumber());
    } catch (const kvCDBException& e) {
        log.Log("Database Error During SendBatch [%s]", e.m_strError.c_str());
        return 1500;
    }
    // Reset for this upload. TrailerAnswered sets it only if the host's acceptance could not be
    // written.
    acceptanceUnrecorded_ = false;

    exchange_ = HostExchange{};
    // Each upload gets a clean exchange state and a new client reference from the shared
    // generator.
    exchange_.client_ref = context_.clientRefs.Next();
    std::string answer;
    if (!Exchange(request, Step::Header, SettleHeader(params.Value(kMerchantId), params.Value(kTerminalId)),
                  answer)) {
        return 4003;
    }
    // A header refusal comes before any detail is sent. The record stays Started, so the next
    // close uploads the batch again.
    if (!IsSettleAccepted(answer)) {
        Refused(request, answer);
        return 1000;
    }

    const bool restaurant = params.Value(kMerchantCategory) == "1";
    std::int64_t net = 0;
    int count = 0;
    // Rows go two per detail message. With 5 rows the loop runs for i = 0, 2 and 4, and the last
    // message fills only the first slot.
    for (std::size_t i = 0; i < rows.size(); i += 2) {
        // The detail records carry the deciphered accounts: wiped however this round ends.
        std::vector<std::string> records;
        records.reserve(2);
        // Each wiper is bound to its slot before the slot is filled. reserve(2) keeps the second
        // emplace_back from reallocating and moving the first string away from its wiper.
        const TextWiper wipe_first(records.emplace_back());
        const TextWiper wipe_second(records.emplace_back());
        for (std::size_t j = i; j < rows.size() && j < i + 2; ++j) {
            // count+1 numbers the detail records from 1 across the whole batch, and net sums their
            // signed cents for the trailer.
            SettleDetail detail = SettleDetailRecord(rows[j].row, count + 1, restaurant);
            net += detail.signedCents;
            ++count;
            records[j - i] = std::move(detail.text);
        }
        std::string message = SettleDetailMessage(records);
        const TextWiper wipe_message(message);
        if (!Exchange(request, Step::Detail, message, answer)) return 4003;
        if (!IsSettleAccepted(answer)) {
            Refused(request, answer);
            return 1000;
        }
    }
    rows.clear();

    // From here the host may take the batch. A trailer whose answer is lost leaves it unknown
    // whether the batch is settled: the record says so before the trailer goes out, and no close
    // uploads the batch again until the operator has asked the processor.
    try {
        SettlementRecord::MarkTrailerSent(writer_.Database());
    } catch (const kvCDBException& e) {
        log.Log("Database Error During SendBatch [%s]", e.m_strError.c_str());
        return 1500;
    }
    if (!Exchange(request, Step::Trailer, SettleTrailer(count, net), answer)) {
        if (TrailerMayHaveArrived(request)) {
            // The record stays TrailerSent, so every later close is refused by
            // SettlementUnconfirmed until the operator settles it with the settlement command.
            log.Log("%s", UnconfirmedText(writer_.BatchNoText()).c_str());
        } else {
            // Refused on its way (Datawire's own status, or the dial link sent nothing): the host
            // never saw it, and uploading again is safe.
            try {
                SettlementRecord::MarkStarted(writer_.Database());
            } catch (const kvCDBException& e) {
                log.Log("Database Error During SendBatch [%s]", e.m_strError.c_str());
            }
        }
        return 4003;
    }
    if (!IsSettleAccepted(answer)) {
        try {
            SettlementRecord::MarkStarted(writer_.Database());  // refused: uploading again is safe
        } catch (const kvCDBException& e) {
            // It stays "sent": the next close asks for the operator instead of uploading.
            log.Log("Database Error During SendBatch [%s]", e.m_strError.c_str());
        }
        Refused(request, answer);
        return 1000;
    }

    // The reply carries the host's control number, the record count, the net total as two-decimal
    // text and the closed batch's number, which is read before CloseOpenBatch advances it.
    request.adminSuccess = true;
    request.adminText = "Batch Closed.";
    request.controlNo = SettleControlNumber(answer);
    request.batchItemCount = std::to_string(count);
    request.netBatchTotal = Money(net).DecimalText();
    request.batchNo = writer_.BatchNoText();
    // When CloseOpenBatch returns false, it has already raised the critical stop itself.
    if (!CloseOpenBatch()) {
        // Settled at the host, still open here: the lane hears of the failure, not "Batch Closed.".
        request.adminSuccess = false;
        request.adminText.clear();
        return 1500;
    }
    // The success reply is built only after the rows are closed.
    request.BuildReply(std::string(), writer_.Context());
    return 1000;
}

// Reads the open, unheld, non-void rows in Id order and deciphers each stored account and expiry.
// A single row whose ciphertext yields empty text fails the whole read.
bool BatchClose::ReadSettleableRows(std::vector<StoredRow>& rows, std::int32_t& code) {
    CryptoContext& crypto = writer_.Crypto();
    try {
        CBatchSet set(&writer_.Database(), writer_.Path());
        set.m_strFilter = "IsOpen = 1 AND IsHeld = 0 AND Status <> 'V'";
        set.m_strSort = "Id";
        if (!set.OpenReadOnly()) {
            code = 1500;
            return false;
        }
        for (; !set.IsEOF(); set.MoveNext()) {
            StoredRow stored;
            stored.sequence = set.m_Sequence;
            SettleRow& row = stored.row;
            row.cardType = set.m_CardType;
            row.accountSource = set.m_AccountSource;
            row.settleData = set.m_SettleData;
            row.eAccount = set.m_eAccount;
            row.netDate = set.m_NetDate;
            row.authAmount = set.m_AuthAmount;
            row.purchaseAmount = set.m_PurchaseAmount;
            row.gratuityAmount = set.m_GratuityAmount;
            row.cashBackAmount = set.m_CashBackAmount;
            row.operatorId = set.m_OperatorId;
            row.invoiceNo = set.m_InvoiceNo;
            row.authCode = set.m_AuthCode;
            row.ps2000Data = set.m_PS2000Data;
            row.reference = set.m_Reference;
            bool deciphered = true;
            // An account value starting with "TK:" is not deciphered, and row.account stays empty.
            // Any other non-empty value is decrypted with m_FreeText as the first argument.
            if (!set.m_eAccount.empty() && set.m_eAccount.rfind("TK:", 0) != 0) {
                row.account = crypto.DecryptStrong_db3DES(set.m_FreeText, set.m_eAccount);
                deciphered = !row.account.empty();
            }
            if (deciphered && !set.m_eExpiration.empty()) {
                row.expiry = crypto.DecryptStrong_db3DES(set.m_FreeText, set.m_eExpiration);
                deciphered = !row.expiry.empty();
            }
            if (!deciphered) {
                // Uploading the record without its card number would settle it wrongly or lose
                // it; the batch stays open until the row is dealt with.
                writer_.Log().Log("Database Error During SendBatch [stored card data of record %s unreadable]",
                                  stored.sequence.c_str());
                code = 1500;
                return false;
            }
            rows.push_back(std::move(stored));
        }
        set.Close();
    } catch (const kvCDBException& e) {
        writer_.Log().Log("Database Error During SendBatch [%s]", e.m_strError.c_str());
        code = 1500;
        return false;
    }
    // With no settleable rows nothing is uploaded and no settlement record is started.
    if (rows.empty()) {
        code = 4016;
        return false;
    }
    return true;
}

// Tries the current host, then at most one next host from the list. On failure, error receives the
// channel's last error text for the lane.
bool BatchClose::ConnectDatawire(std::string& error) {
    ServerLog& log = writer_.Log();
    HostList& hosts = context_.link.Hosts();
    std::string host;
    if (!hosts.CurrentHost(host)) {
        log.Log("%s", kNoHostLine);
        error = kNoHostText;
        return false;
    }
    // channel_ is kept for every exchange of this upload. On failover it is given the next host's
    // name rather than being recreated.
    channel_ = context_.link.NewChannel(host);
    if (!channel_->Connect()) {
        std::string next;
        if (!hosts.NextHost(next)) {
            log.Log("%s", kNoHostLine);
            error = channel_->LastErrorText();
            return false;
        }
        log.Log("FDMS/Datawire/Connect (Trying Next Host) ERROR-> [%s]", channel_->LastErrorText().c_str());
        host = next;
        channel_->SetHostName(host);
        if (!channel_->Connect()) {
            error = channel_->LastErrorText();
            log.Log("FDMS/Datawire/Connect ERROR-> [%s]", error.c_str());
            return false;
        }
    }
    log.Log("Connected to [%s].", host.c_str());
    return true;
}

// On the dial link, TrailerAnswered runs here once the answer is back. On Datawire it runs inside
// CompleteSettle, before the terminate exchange.
bool BatchClose::Exchange(CRequest& request, Step step, const std::string& message, std::string& answer) {
    answer.clear();
    if (!dial_) return ExchangeDatawire(request, step, message, answer);  // marks the acceptance itself
    const bool ok = ExchangeDial(request, step, message, answer);
    if (ok && step == Step::Trailer) TrailerAnswered(answer);
    return ok;
}

bool BatchClose::ExchangeDatawire(CRequest& request, Step step, const std::string& message, std::string& answer) {
    HostLink& link = context_.link;
    bool ok = false;
    switch (step) {
        case Step::Header: ok = link.StartSettle(exchange_, *channel_, message); break;
        case Step::Detail: ok = link.SendBatchDetail(exchange_, *channel_, message); break;
        case Step::Trailer:
            // The acceptance is on disk before the terminate exchange, which may take long.
            ok = link.CompleteSettle(exchange_, *channel_, message,
                                     [this](const std::string& trailerAnswer) { TrailerAnswered(trailerAnswer); });
            break;
    }
    if (!ok) {
        // The no-host text stands in when the link gave none, so the lane gets a reason for the
        // failure.
        request.errorText = exchange_.result.error_text;
        if (request.errorText.empty()) request.errorText = kNoHostText;
        channel_->Disconnect();
        return false;
    }
    answer = exchange_.result.response;
    // The channel is disconnected after the trailer or after any failure. After the header and
    // each detail it stays connected for the next step.
    if (step == Step::Trailer) channel_->Disconnect();
    return true;
}

// Hands the message to the dial worker through the registry, then polls the registry entry.
// Polling stops when the entry reports DialResponse or DialFailed, when it disappears, or when
// shutdown is set.
bool BatchClose::ExchangeDial(CRequest& request, Step step, const std::string& message, std::string& answer) {
    RequestRegistry& registry = writer_.Registry();
    request.dialMessage = message;
    request.settlementHeader = step == Step::Header;
    request.hostResponse.clear();
    const RequestState from = request.state;
    request.state = RequestState::WaitingDial;
    // HandToDial is told the state the request is leaving. If it refuses, that state is put back.
    bool ok = registry.HandToDial(request.requestId, from, request);
    request.dialMessage.clear();
    if (!ok) request.state = from;
    if (ok) {
        for (;;) {
            // The generation is read before the entry is looked at, so a change that lands between
            // the look and WaitForChange is not missed.
            const std::uint64_t seen = registry.Generation();
            RequestView view;
            CRequest entry;
            const bool present = registry.View(request.requestId, view);
            const bool answered = present && (view.state == RequestState::DialFailed ||
                                              view.state == RequestState::DialResponse);
            // The answer (or the failure's text) is in the entry; it is copied out only then.
            if (answered && !registry.Get(request.requestId, entry)) entry = CRequest();
            // An entry that has vanished counts as a failure. Its state is copied back only while
            // the entry still exists.
            if (!present || entry.state == RequestState::DialFailed) {
                if (!entry.errorText.empty()) request.errorText = entry.errorText;
                if (present) request.state = entry.state;
                ok = false;
                break;
            }
            if (entry.state == RequestState::DialResponse) {
                answer = entry.hostResponse;
                request.hostResponse = entry.hostResponse;
                request.state = entry.state;
                break;
            }
            // Shutdown is noticed only between polls of the registry.
            if (context_.shutdown.IsSet()) {
                request.errorText = "Batch Close ended by shutdown.";
                ok = false;
                break;
            }
            registry.WaitForChange(seen, context_.dialPollMs);
        }
    }
    if (step == Step::Header) request.settlementHeader = false;
    // A default text ensures this method never reports a failure without a reason.
    if (!ok && request.errorText.empty()) request.errorText = "Dial Link Failure.";
    return ok;
}

// On the dial link only an explicit DialFailed proves the trailer never reached the host; a
// shutdown or a vanished entry counts as possibly arrived. On Datawire, the HostWorker checks
// decide from the result's error codes.
bool BatchClose::TrailerMayHaveArrived(const CRequest& request) const {
    if (dial_) return request.state != RequestState::DialFailed;
    const HostResult& r = exchange_.result;
    return HostWorker::AnswerNotRead(r.datawire_error, r.error_code) ||
           HostWorker::IsUncertainDatawireError(r.datawire_error, r.error_code);
}

std::string BatchClose::UnconfirmedText(const std::string& batch) {
    return "Settlement of Batch " + batch +
           " is unconfirmed: the Host's answer to its trailer was lost, so the Host may hold it. Ask the "
           "processor, then run 'vendrix settlement accepted' (it was settled) or 'vendrix settlement resend' "
           "(it was not) with the server stopped.";
}

// Returns true, and so refuses the close, when the record reads TrailerSent or cannot be read.
bool BatchClose::SettlementUnconfirmed(CRequest& request) {
    SettlementRecord::Pending pending;
    try {
        pending = SettlementRecord::Read(writer_.Database());
    } catch (const kvCDBException& e) {
        request.errorText = "Database Error.";
        writer_.Log().Log("Database Error During SendBatch [%s]", e.m_strError.c_str());
        return true;
    }
    if (pending.state != SettlementRecord::State::TrailerSent) return false;
    char batch[16];
    // The batch number is padded to three digits, so 7 prints as "007".
    std::snprintf(batch, sizeof batch, "%03d", pending.batchNumber);
    request.errorText = UnconfirmedText(batch);
    writer_.Log().Log("Batch Close Refused [%s] for %s", request.errorText.c_str(), request.clientLabel.c_str());
    return true;
}

void BatchClose::TrailerAnswered(const std::string& answer) {
    if (!IsSettleAccepted(answer)) return;
    try {
        SettlementRecord::MarkAccepted(writer_.Database());
    } catch (const kvCDBException& e) {
        // RaiseCriticalStop adds this to its reason, so the operator learns the batch was accepted
        // even though the record says otherwise.
        acceptanceUnrecorded_ = true;
        writer_.Log().Log("Database Error During SendBatch [the host's acceptance was not recorded: %s]",
                          e.m_strError.c_str());
    }
}

// A refusal goes back to the lane as an admin reply built from the host's answer. The callers then
// return 1000, not an error code.
void BatchClose::Refused(CRequest& request, const std::string& answer) {
    request.adminSuccess = false;
    request.adminText = SettleRefusalText(answer);
    request.BuildReply(std::string(), writer_.Context());
}

// ---- close --------------------------------------------------------------------------------

void BatchClose::SetBatch(int number) {
    if (number >= 1000 || number < 1) number = 1;  // 999 is followed by 1
    writer_.SetBatchNumber(number);
    // The counters are optional; the writer's batch number is set in every case.
    if (context_.counters != nullptr) context_.counters->SetBatchNumber(number);
}

void BatchClose::RaiseCriticalStop(const std::string& reason) {
    if (!acceptanceUnrecorded_) {
        context_.criticalStop.Request(reason);
        return;
    }
    // The record still reads "not accepted": the operator must not let it be uploaded again.
    context_.criticalStop.Request("Settlement of Batch " + writer_.BatchNoText() +
                                  " Accepted by the Host but NOT Recorded\r\n" + reason);
}

bool BatchClose::CloseOpenBatch() {
    ServerLog& log = writer_.Log();
    kvCDatabase& db = writer_.Database();
    // Rolls back only when a transaction is open and swallows any error, so it can be called from
    // every failure path.
    auto rollback = [&db] {
        try {
            if (db.InTransaction()) db.ExecuteSQL("ROLLBACK", true);
        } catch (const kvCDBException&) {
            // nothing more to undo
        }
    };
    // Every way of failing ends here: the host holds a settlement that the file still has open,
    // and another close would upload it again.
    auto failed = [&](const std::string& error) {
        rollback();
        const std::string message =
            "Database Error During CloseOpenBatch Attempting to Set Critical Stop Trigger\r\n" + error;
        log.Log("%s", message.c_str());
        RaiseCriticalStop(message);
        return false;
    };
    try {
        const std::time_t now = writer_.Now();
        const std::time_t dayStart = DayStart(now);
        const std::string rows = std::string("IsOpen = 1 AND IsHeld = 0 AND ") + SettlementRecord::kRowsFilter;
        // The blanket update closes every matching row with Status 'X', voids included, and leaves
        // the stored card fields unmasked.
        const std::string blanketSql = "UPDATE BATCH SET IsOpen = 0, Status = 'X', PostTime = " +
                                       TimestampEscape(now) + ", PostDate = " + DayStartEscape(now) + " WHERE " + rows;

        // The rows are marked in one transaction, so the close (and with it the batch number,
        // which is read from the closed rows) is either wholly done or not at all. A reader
        // holding a lock is waited for (busy time-out); a commit refused even so is tried once
        // more before the critical stop.
        std::string markingMessage;
        std::string lastError;
        bool done = false;
        // At most two attempts. Each begins by rolling back any transaction left open, so a retry
        // starts from unmarked rows.
        for (int attempt = 1; attempt <= 2 && !done; ++attempt) {
            int marking = 0;  // the row being marked, counted from 1
            try {
                if (db.InTransaction()) db.ExecuteSQL("ROLLBACK", true);
                // BEGIN IMMEDIATE takes the write lock up front, so no other writer can start
                // while the rows are being marked.
                db.ExecuteSQL("BEGIN IMMEDIATE", true);
                CBatchSet set(&db, writer_.Path());
                set.m_strFilter = rows;  // the settled rows and the voided ones
                if (!set.Open()) {
                    log.Log("Database Open Error In CloseOpenBatch - FATAL");
                    // This returns through failed(), which rolls back and raises the critical
                    // stop; the second attempt is not tried.
                    return failed("Database Open Error In CloseOpenBatch - FATAL");
                }
                try {
                    while (!set.IsEOF()) {
                        ++marking;
                        set.Edit();
                        set.m_IsOpen = 0;
                        // Voided rows keep 'V'; every other row becomes 'X'.
                        if (set.m_Status != "V") set.m_Status = "X";
                        set.m_PostDate = dayStart;
                        set.m_PostTime = now;
                        set.m_FreeText = "Record Closed";
                        // Card data is masked as each row closes: the account keeps its last four
                        // characters, and any expiry becomes "XXXX".
                        set.m_eAccount = KeepLastFour(set.m_eAccount);
                        if (!set.m_eExpiration.empty()) set.m_eExpiration = "XXXX";
                        if (!set.Update()) throw kvCDBException("The record was not closed.");
                        set.MoveNext();
                    }
                } catch (const kvCDBException& e) {
                    markingMessage = FormatText(
                        "Database Error During Close Batch (Exception Marking # %d) Attempting Blanket Close\r\n%s",
                        marking, e.m_strError.c_str());
                    log.Log("%s", markingMessage.c_str());
                    // Rows marked so far stay marked; the blanket closes the rest in the same unit.
                    if (!db.InTransaction()) db.ExecuteSQL("BEGIN IMMEDIATE", true);
                    db.ExecuteSQL(blanketSql, true);
                    log.Log(" Blanket Batch Close Worked - Warning - Voids Also Marked 'X'");
                }
                set.Close();
                // The settlement record is cleared inside the same transaction, so the cleared
                // record and the closed rows commit together.
                SettlementRecord::Clear(db);
                db.ExecuteSQL("COMMIT", true);
                done = true;
            } catch (const kvCDBException& e) {
                rollback();
                lastError = e.m_strError;
                log.Log("Database Error During CloseOpenBatch [%s]", lastError.c_str());
            }
        }
        if (!done) {
            rollback();
            const std::string message =
                "Database Error During Blanket Batch Attempting to Set Critical Stop Trigger\r\n" + lastError;
            log.Log("%s", message.c_str());
            // The reason also carries the marking error from any attempt that fell back to the
            // blanket update.
            RaiseCriticalStop(markingMessage.empty() ? message : markingMessage + "\r\n" + message);
            return false;
        }
    } catch (const kvCDBException& e) {
        log.Log("Database Error During CloseOpenBatch [%s]", e.m_strError.c_str());
        return failed(e.m_strError);
    } catch (...) {
        log.Log("Database Error During CloseOpenBatch [%s]", "catch(...)(1)");
        return failed("catch(...)(1)");
    }

    // This runs only after the commit. The next number follows the closed one, and SetBatch wraps
    // 999 to 1.
    SetBatch(writer_.BatchNumber() + 1);
    try {
        writer_.LoadCounters();
    } catch (const kvCDBException& e) {
        // Closed, but new records would be numbered from stale counters.
        log.Log("Database Error During CloseOpenBatch [%s]", e.m_strError.c_str());
        RaiseCriticalStop("Database Error During CloseOpenBatch Attempting to Set Critical Stop Trigger\r\n" +
                          e.m_strError);
    }
    // Returns true even when the counters failed to load: the rows are closed and the critical
    // stop is already raised.
    return true;
}

// Acts on the settlement record an earlier close left behind. It does nothing when there is none,
// and only logs a notice when the settlement is unconfirmed or merely started. A batch the host
// accepted is closed without a second upload.
void BatchClose::RecoverSettlement() {
    ServerLog& log = writer_.Log();
    SettlementRecord::Pending pending;
    try {
        pending = SettlementRecord::Read(writer_.Database());
    } catch (const kvCDBException& e) {
        // Whether the host already holds the open batch is unknown: no close may upload it.
        const std::string message =
            "Database Error During Settlement Recovery Attempting to Set Critical Stop Trigger\r\n" + e.m_strError;
        log.Log("%s", message.c_str());
        RaiseCriticalStop(message);
        return;
    }
    if (pending.state == SettlementRecord::State::None) return;
    // The writer takes the recorded batch number first, so the notices and the close refer to the
    // batch that was uploaded.
    SetBatch(pending.batchNumber);
    if (pending.state == SettlementRecord::State::TrailerSent) {
        log.Log("%s", UnconfirmedText(writer_.BatchNoText()).c_str());
        return;
    }
    if (pending.state == SettlementRecord::State::Started) {
        log.Log("Settlement of Batch %s was NOT Accepted by the Host before the last stop; the next Batch Close "
                "uploads it again (%d records).",
                writer_.BatchNoText().c_str(), pending.rows);
        return;
    }
    log.Log("Settlement of Batch %s was Accepted by the Host before the last stop; closing its %d records without "
            "a second upload.",
            writer_.BatchNoText().c_str(), pending.rows);
    // The number is saved before CloseOpenBatch advances it, so the log names the batch that was
    // just closed.
    const std::string batch = writer_.BatchNoText();
    if (CloseOpenBatch()) log.Log("Batch %s Closed.", batch.c_str());
}

}  // namespace vendrix
