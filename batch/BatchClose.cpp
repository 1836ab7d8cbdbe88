#include "batch/BatchClose.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "batch/BatchTime.h"
#include "batch/CBatchSet.h"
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
#include "platform/TextFormat.h"
#include "transaction/BatchCounters.h"
#include "transaction/RequestRegistry.h"

namespace vendrix {

namespace {

constexpr const char* kNoHostLine = "FDMS/Datawire/Connect ERROR-> No (Discovered)Host To Use for Connection.";
constexpr const char* kNoHostText = "No (Discovered)Host To Use for Connection.";

// Every character but the last four replaced by "X".
std::string KeepLastFour(std::string text) {
    if (text.size() > 4) text.replace(0, text.size() - 4, text.size() - 4, 'X');
    return text;
}

std::time_t DayStart(std::time_t when) {
    std::tm tm = LocalTm(when);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

}  // namespace

BatchCloseHandler MakeBatchCloseHandler(BatchCloseContext context) {
    return [context](CRequest& request, DataWriter& writer) -> std::int32_t {
        BatchClose close(context, writer);
        return close.SendBatch(request);
    };
}

BatchClose::BatchClose(const BatchCloseContext& context, DataWriter& writer) : context_(context), writer_(writer) {}

// ---- upload -------------------------------------------------------------------------------

std::int32_t BatchClose::SendBatch(CRequest& request) {
    ServerLog& log = writer_.Log();
    const ParameterStore params = context_.parameters.Snapshot();
    const int method = std::atoi(params.Value(kTransportMethod).c_str());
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
    if (!ReadSettleableRows(rows, code)) return code;

    exchange_ = HostExchange{};
    exchange_.client_ref = context_.clientRefs.Next();
    std::string answer;
    if (!Exchange(request, Step::Header, SettleHeader(params.Value(kMerchantId), params.Value(kTerminalId)),
                  answer)) {
        return 4003;
    }
    if (!IsSettleAccepted(answer)) {
        Refused(request, answer);
        return 1000;
    }

    const bool restaurant = params.Value(kMerchantCategory) == "1";
    std::int64_t net = 0;
    int count = 0;
    for (std::size_t i = 0; i < rows.size(); i += 2) {
        std::vector<std::string> records;
        for (std::size_t j = i; j < rows.size() && j < i + 2; ++j) {
            SettleDetail detail = SettleDetailRecord(rows[j].row, count + 1, restaurant);
            net += detail.signedCents;
            ++count;
            records.push_back(std::move(detail.text));
        }
        if (!Exchange(request, Step::Detail, SettleDetailMessage(records), answer)) return 4003;
        if (!IsSettleAccepted(answer)) {
            Refused(request, answer);
            return 1000;
        }
    }
    rows.clear();

    if (!Exchange(request, Step::Trailer, SettleTrailer(count, net), answer)) return 4003;
    if (!IsSettleAccepted(answer)) {
        Refused(request, answer);
        return 1000;
    }

    request.adminSuccess = true;
    request.adminText = "Batch Closed.";
    request.controlNo = SettleControlNumber(answer);
    request.batchItemCount = std::to_string(count);
    request.netBatchTotal = Money(net).DecimalText();
    request.batchNo = writer_.BatchNoText();
    CloseOpenBatch();
    request.BuildReply(std::string(), writer_.Context());
    return 1000;
}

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
    if (rows.empty()) {
        code = 4016;
        return false;
    }
    return true;
}

bool BatchClose::ConnectDatawire(std::string& error) {
    ServerLog& log = writer_.Log();
    HostList& hosts = context_.link.Hosts();
    std::string host;
    if (!hosts.CurrentHost(host)) {
        log.Log("%s", kNoHostLine);
        error = kNoHostText;
        return false;
    }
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

bool BatchClose::Exchange(CRequest& request, Step step, const std::string& message, std::string& answer) {
    answer.clear();
    return dial_ ? ExchangeDial(request, step, message, answer) : ExchangeDatawire(request, step, message, answer);
}

bool BatchClose::ExchangeDatawire(CRequest& request, Step step, const std::string& message, std::string& answer) {
    HostLink& link = context_.link;
    bool ok = false;
    switch (step) {
        case Step::Header: ok = link.StartSettle(exchange_, *channel_, message); break;
        case Step::Detail: ok = link.SendBatchDetail(exchange_, *channel_, message); break;
        case Step::Trailer: ok = link.CompleteSettle(exchange_, *channel_, message); break;
    }
    if (!ok) {
        request.errorText = exchange_.result.error_text;
        if (request.errorText.empty()) request.errorText = kNoHostText;
        channel_->Disconnect();
        return false;
    }
    answer = exchange_.result.response;
    if (step == Step::Trailer) channel_->Disconnect();
    return true;
}

bool BatchClose::ExchangeDial(CRequest& request, Step step, const std::string& message, std::string& answer) {
    RequestRegistry& registry = writer_.Registry();
    request.dialMessage = message;
    request.settlementHeader = step == Step::Header;
    request.hostResponse.clear();
    const RequestState from = request.state;
    request.state = RequestState::WaitingDial;
    bool ok = registry.HandToDial(request.requestId, from, request);
    request.dialMessage.clear();
    if (!ok) request.state = from;
    if (ok) {
        for (;;) {
            const std::uint64_t seen = registry.Generation();
            RequestView view;
            CRequest entry;
            const bool present = registry.View(request.requestId, view);
            const bool answered = present && (view.state == RequestState::DialFailed ||
                                              view.state == RequestState::DialResponse);
            // The answer (or the failure's text) is in the entry; it is copied out only then.
            if (answered && !registry.Get(request.requestId, entry)) entry = CRequest();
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
            if (context_.shutdown.IsSet()) {
                request.errorText = "Batch Close ended by shutdown.";
                ok = false;
                break;
            }
            registry.WaitForChange(seen, context_.dialPollMs);
        }
    }
    if (step == Step::Header) request.settlementHeader = false;
    if (!ok && request.errorText.empty()) request.errorText = "Dial Link Failure.";
    return ok;
}

void BatchClose::Refused(CRequest& request, const std::string& answer) {
    request.adminSuccess = false;
    request.adminText = SettleRefusalText(answer);
    request.BuildReply(std::string(), writer_.Context());
}

// ---- close --------------------------------------------------------------------------------

void BatchClose::AdvanceBatchNumber(int by) {
    int number = writer_.BatchNumber() + by;
    if (number >= 1000 || number < 1) number = 1;
    writer_.SetBatchNumber(number);
    if (context_.counters != nullptr) context_.counters->SetBatchNumber(number);
}

void BatchClose::CloseOpenBatch() {
    ServerLog& log = writer_.Log();
    kvCDatabase& db = writer_.Database();
    auto rollback = [&db] {
        try {
            if (db.InTransaction()) db.ExecuteSQL("ROLLBACK", true);
        } catch (const kvCDBException&) {
            // nothing more to undo
        }
    };
    try {
        const std::time_t now = writer_.Now();
        const std::time_t dayStart = DayStart(now);
        const std::string blanketSql = "UPDATE BATCH SET BATCH.IsOpen = 0, BATCH.Status = 'X', BATCH.PostTime = " +
                                       TimestampEscape(now) + ", BATCH.PostDate = " + DayStartEscape(now) +
                                       " WHERE BATCH.IsOpen = 1 AND BATCH.IsHeld = 0";

        // The rows are marked in one transaction, so the close (and with it the batch number,
        // which is read from the closed rows) is either wholly done or not at all. A reader
        // holding a lock is waited for (busy time-out); a commit refused even so is tried once
        // more before the critical stop.
        std::string markingMessage;
        std::string lastError;
        bool done = false;
        for (int attempt = 1; attempt <= 2 && !done; ++attempt) {
            int marking = 0;  // the row being marked, counted from 1
            try {
                if (db.InTransaction()) db.ExecuteSQL("ROLLBACK", true);
                db.ExecuteSQL("BEGIN IMMEDIATE", true);
                CBatchSet set(&db, writer_.Path());
                set.m_strFilter = "IsOpen = 1 AND IsHeld = 0";  // voided rows close too
                if (!set.Open()) {
                    rollback();
                    log.Log("Database Open Error In CloseOpenBatch - FATAL");
                    return;
                }
                try {
                    while (!set.IsEOF()) {
                        ++marking;
                        set.Edit();
                        set.m_IsOpen = 0;
                        if (set.m_Status != "V") set.m_Status = "X";
                        set.m_PostDate = dayStart;
                        set.m_PostTime = now;
                        set.m_FreeText = "Record Closed";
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
                    db.ExecuteSQL(blanketSql, false);
                    log.Log(" Blanket Batch Close Worked - Warning - Voids Also Marked 'X'");
                }
                set.Close();
                db.ExecuteSQL("COMMIT", true);
                done = true;
            } catch (const kvCDBException& e) {
                rollback();
                lastError = e.m_strError;
                log.Log("Database Error During CloseOpenBatch [%s]", lastError.c_str());
            }
        }
        if (!done) {
            // The host has settled a batch the file still holds open: an operator must look.
            const std::string message =
                "Database Error During Blanket Batch Attempting to Set Critical Stop Trigger\r\n" + lastError;
            log.Log("%s", message.c_str());
            context_.criticalStop.Request(markingMessage.empty() ? message : markingMessage + "\r\n" + message);
            return;
        }

        AdvanceBatchNumber(1);  // 999 is followed by 1
        writer_.LoadCounters();
    } catch (const kvCDBException& e) {
        rollback();
        log.Log("Database Error During CloseOpenBatch [%s]", e.m_strError.c_str());
    } catch (...) {
        rollback();
        log.Log("Database Error During CloseOpenBatch [%s]", "catch(...)(1)");
    }
}

}  // namespace vendrix
