// The record operations of the database thread: the row of an approved request, the lookups
// that void or capture an earlier row, and Delete Holds.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "batch/BatchTime.h"
#include "batch/CBatchSet.h"
#include "batch/DataWriter.h"
#include "batch/SettlementRecord.h"
#include "crypto/CryptoContext.h"
#include "db/kvCDBException.h"
#include "log/ServerLog.h"
#include "platform/Money.h"
#include "transaction/BatchCounters.h"
#include "transaction/ReplyDocument.h"

namespace vendrix {

namespace {

// Returns at most the first n characters, so a value is cut to its column's width. A shorter or
// empty text comes back whole; for example, an address of 25 characters keeps its first 20.
std::string Head(const std::string& text, std::size_t n) { return text.substr(0, n); }

// These four codes name their original by its record number, so their lookup matches the row's
// Sequence instead of the account.
bool IsByRecordNo(TranCodeId code) {
    return code == TranCodeId::VoidSaleByRecordNo || code == TranCodeId::VoidReturnByRecordNo ||
           code == TranCodeId::AdjustByRecordNo || code == TranCodeId::PreAuthCaptureByRecordNo;
}

// The amount the original row must carry, as "<column> = ?" and its two-decimal value: the
// original authorized amount when the request names one, else the purchase; negative for the
// voids of returns (their rows store negative amounts).
struct AmountMatch {
    std::string condition;
    std::string value;
};

// Example: a VoidReturn with no originalAuthorized and purchase "1250" gets "-1250", so it matches
// on "PurchaseAmount = ?" with the two-decimal text of those cents.
AmountMatch MatchAmount(const CRequest& request) {
    const bool useAuthorized = !request.originalAuthorized.empty();
    std::string amount = useAuthorized ? request.originalAuthorized : request.purchase;
    // The sign is added only when the amount has no '-' anywhere, so an amount that is already
    // negative does not get a second one.
    if ((request.tranCodeId == TranCodeId::VoidReturn || request.tranCodeId == TranCodeId::VoidReturnByRecordNo) &&
        amount.find('-') == std::string::npos) {
        amount.insert(0, 1, '-');
    }
    return {useAuthorized ? "AuthAmount = ?" : "PurchaseAmount = ?",
            Money::FromCentDigits(amount).DecimalText()};
}

// The lookup of the row a void or capture refers to. Every value from the request travels as a
// bound parameter.
void SetLookupFilter(CBatchSet& set, const CRequest& request) {
    // Every filter starts with IsOpen = 1, so rows closed by Delete Holds are never found. The
    // account is compared in its masked form because InsertRow stores only MaskAccount in Account.
    const AmountMatch amount = MatchAmount(request);
    // Record-number lookups need no account or auth code: the row's Sequence and the amount are
    // enough.
    if (IsByRecordNo(request.tranCodeId)) {
        set.m_strFilter = "IsOpen = 1 AND Sequence = ? AND " + amount.condition + " ";
        set.m_FilterParams = {kvVariant(request.recordNoIn), kvVariant(amount.value)};
    } else if (request.tranCodeId == TranCodeId::VoidReturn) {
        set.m_strFilter = "IsOpen = 1 AND Account = ? AND " + amount.condition + " ";
        set.m_FilterParams = {kvVariant(MaskAccount(request.accountNumber)), kvVariant(amount.value)};
    } else {
        set.m_strFilter = "IsOpen = 1 AND Account = ? AND " + amount.condition + " AND AuthCode = ? ";
        set.m_FilterParams = {kvVariant(MaskAccount(request.accountNumber)), kvVariant(amount.value),
                              kvVariant(request.requestAuthCode)};
    }
}

}  // namespace

// An empty clear value gives an empty column, which MarkOriginalVoid then reads back as an empty
// expiry. The row's FreeText goes in with the value, and the same FreeText must be passed to
// decipher it.
std::string DataWriter::Encipher(const std::string& freeText, const std::string& clear) {
    if (clear.empty()) return {};
    std::string cipher = setup_.crypto->EncryptStrong_db3DES(freeText, clear);
    // Storing the row without its card data would lose the sale at settlement; storing it in
    // clear is not an option. The request fails as a database write error instead.
    if (cipher.empty()) throw kvCDBException("Stored-data encryption failed.");
    return cipher;
}

// InsertRow stores a token in eAccount as it is, so a "TK:" value is handed back as originalToken
// and accountNumber is left untouched. Any other value is deciphered with the row's FreeText.
void DataWriter::TakeOriginal(CRequest& request, const std::string& freeText, const std::string& eAccount) {
    if (eAccount.rfind("TK:", 0) == 0) {
        request.originalToken = eAccount;
    } else {
        request.accountNumber = setup_.crypto->DecryptStrong_db3DES(freeText, eAccount);
    }
}

namespace {

// Why a matching row cannot be the original of a void or a capture: 4 already voided, 5 debit
// (neither is changed locally), 6 uploaded in a settlement the host may hold (its trailer went
// out; changed now, the row would differ from what the host settles, and a void would reverse a
// settled sale); 0 when it can.
int RefusedOriginal(kvCDatabase& database, const CBatchSet& row) {
    // The first check that applies wins, so a voided debit row gives 4, not 5.
    if (row.m_Status == "V") return 4;
    if (row.m_CardType == "Debit") return 5;
    if (SettlementRecord::HostMayHold(database, row.m_Id)) return 6;
    return 0;
}

}  // namespace

// Looks at the matching rows in order and voids only the first one not refused, then stops, so
// duplicate matches change one row. When no row is accepted, the result is the last refusal code,
// or 2 when nothing matched. Example: a first row already voided and a second one usable gives 0.
int DataWriter::MarkOriginalVoid(CRequest& request) {
    AssertOnDatabaseThread();
    // An FSA reversal writes the request's new auth code and reference into the row; any other
    // void copies the row's values back into the request.
    const bool fsa = request.tranCodeId == TranCodeId::ReverseFsaSale;
    try {
        CBatchSet set(&db_, Path());
        SetLookupFilter(set, request);
        if (!set.Open()) {
            Log().Log("Database Failed To Open MarkOriginalVoid()");
            return 1;
        }
        int result = 2;
        while (!set.IsEOF()) {
            if (const int refused = RefusedOriginal(db_, set); refused != 0) {
                result = refused;
                set.MoveNext();
                continue;
            }
            set.Edit();
            if (fsa) set.m_TranCode = "ReverseFSASale";
            else set.m_TranCode = set.m_TranCode == "Return" ? "VoidReturn" : "VoidSale";
            set.m_Status = "V";
            set.m_IsHeld = 0;
            // The voided row is released from hold and moved into the current batch.
            set.m_BatchNo = BatchNoText();
            request.recordNo = set.m_Sequence;
            if (fsa) {
                set.m_AuthCode = request.hostAuthCode;
                set.m_Reference = request.refNoOut;
            } else {
                request.hostAuthCode = set.m_AuthCode;
                request.requestAuthCode = set.m_AuthCode;
                request.refNoOut = set.m_Reference;
                // The expiry is deciphered only when one was stored.
                request.expiry = set.m_eExpiration.empty()
                                     ? std::string()
                                     : setup_.crypto->DecryptStrong_db3DES(set.m_FreeText, set.m_eExpiration);
                request.cardType = set.m_CardType;
                request.acqRefDataIn = set.m_PS2000Data;
                request.originalIndicators = set.m_SettleData;
            }
            TakeOriginal(request, set.m_FreeText, set.m_eAccount);
            // An Update failure after Edit is thrown so it reaches the catch below and gives
            // result 1.
            if (!set.Update()) throw kvCDBException("The original record was not changed.");
            result = 0;
            break;
        }
        set.Close();
        return result;
    } catch (const kvCDBException& e) {
        Log().Log("Database Error During MarkOriginalVoid [%s]", e.m_strError.c_str());
        return 1;
    }
}

// Runs at most two lookups. The first accepts only rows with no gratuity; the second drops that
// condition when the first found nothing usable. result keeps the last refusal across both passes.
int DataWriter::UpdateOriginal(CRequest& request) {
    AssertOnDatabaseThread();
    int result = 2;
    try {
        // A capture goes to the matching row that has no gratuity yet when there is one.
        for (int pass = 0; pass < 2; ++pass) {
            CBatchSet set(&db_, Path());
            SetLookupFilter(set, request);
            if (pass == 0) set.m_strFilter += " AND (GratuityAmount Is Null OR GratuityAmount = 0) ";
            // An open failure returns 1 without a log line, in either pass.
            if (!set.Open()) return 1;
            while (!set.IsEOF()) {
                if (const int refused = RefusedOriginal(db_, set); refused != 0) {
                    result = refused;
                    set.MoveNext();
                    continue;
                }
                // Rows of other transaction codes are skipped without changing result, so a lookup
                // that finds only such rows still answers 2.
                if (set.m_TranCode != "Sale" && set.m_TranCode != "PreAuth" && set.m_TranCode != "PreAuthCapture" &&
                    set.m_TranCode != "VoiceAuth") {
                    set.MoveNext();
                    continue;
                }
                set.Edit();
                // Example: purchase "2000" and gratuity "300" store 20.00, 3.00 and a TranAmount
                // of 23.00. AuthAmount keeps its value.
                set.m_PurchaseAmount = Money::FromCentDigits(request.purchase).DecimalText();
                set.m_GratuityAmount = Money::FromCentDigits(request.gratuity).DecimalText();
                set.m_TranAmount =
                    (Money::FromCentDigits(request.purchase) + Money::FromCentDigits(request.gratuity))
                        .DecimalText();
                set.m_TranCode = "PreAuthCapture";
                set.m_IsHeld = 0;
                // A row still numbered in the held range gets the next open record number, so the
                // captured sale leaves that range. A Sequence that is not a number reads as 0 and
                // is kept.
                if (std::atoi(set.m_Sequence.c_str()) >= BatchCounters::kHeldSequenceBase) {
                    set.m_Sequence = setup_.counters->NextOpenRecordNo();
                }
                set.m_BatchNo = BatchNoText();
                request.recordNo = set.m_Sequence;
                request.hostAuthCode = set.m_AuthCode;
                request.refNoOut = set.m_Reference;
                if (!set.Update()) throw kvCDBException("The original record was not changed.");
                set.Close();
                return 0;
            }
            set.Close();
        }
        return result;
    } catch (const kvCDBException& e) {
        Log().Log("Database Error During UpdateOriginal [%s]", e.m_strError.c_str());
        return 1;
    }
}

// The set is opened only so that AddNew can add a row to it. Any failure is thrown to the caller.
void DataWriter::InsertRow(CRequest& request) {
    const std::time_t now = Now();
    const TranCodeId code = request.tranCodeId;
    CBatchSet set(&db_, Path());
    set.m_strFilter = "Id = 0";
    if (!set.Open()) throw kvCDBException("The database could not be opened.");
    set.AddNew();

    set.m_IsOpen = 1;
    // A PreAuth row stays held until a capture changes it or Delete Holds clears it.
    set.m_IsHeld = code == TranCodeId::PreAuth ? 1 : 0;
    set.m_Is250 = 0;
    set.m_BatchNo = BatchNoText();
    set.m_Account = MaskAccount(request.accountNumber);
    set.m_Expiration = MaskExpiry(request.expiry);
    // The creation time in seconds is also the FreeText that Encipher uses below, so it must be
    // set before them.
    set.m_FreeText = std::to_string(static_cast<long long>(now));
    set.m_TransDateTime = now;

    std::string clearAccount = request.accountNumber;
    std::string clearExpiry = request.expiry;
    // For a debit sale, the card comes from the track data: the text before '=' is the account and
    // the next four characters are the expiry. Track data without '=' gives the whole track as the
    // account and "0000" as the expiry.
    if (code == TranCodeId::DebitSale) {
        const std::size_t separator = request.trackData.find('=');
        clearAccount = request.trackData.substr(0, separator);
        clearExpiry = separator == std::string::npos ? std::string("0000") : request.trackData.substr(separator + 1, 4);
    }
    // A token is stored as it is; otherwise the enciphered account is stored, and Encipher throws
    // when the cipher comes back empty.
    set.m_eAccount = !request.token.empty() ? request.token : Encipher(set.m_FreeText, clearAccount);
    set.m_eExpiration = Encipher(set.m_FreeText, clearExpiry);

    set.m_SettleData = request.indicators;
    // A VoiceAuth keeps the auth code the request brought, cut to six characters; every other code
    // stores the host's.
    set.m_AuthCode = code == TranCodeId::VoiceAuth ? Head(request.requestAuthCode, 6) : request.hostAuthCode;
    set.m_Status = "A";
    set.m_TranCode = request.tranCodeName;
    set.m_Address = Head(request.address, 20);
    set.m_ZipCode = Head(request.zip, 9);

    // Example: purchase 1000, cash back 500 and gratuity 200 cents give a total of 17.00.
    const Money total = Money::FromCentDigits(request.purchase) + Money::FromCentDigits(request.cashBack) +
                        Money::FromCentDigits(request.gratuity);
    // Returns are stored with negative amounts, which is what MatchAmount expects for their voids.
    // Empty amounts stay empty.
    if (code == TranCodeId::Return) {
        auto negative = [](const std::string& cents) {
            return cents.empty() ? std::string() : "-" + Money::FromCentDigits(cents).DecimalText();
        };
        set.m_AuthAmount = negative(request.authorize);
        set.m_PurchaseAmount = negative(request.purchase);
        set.m_GratuityAmount = negative(request.gratuity);
        set.m_CashBackAmount = negative(request.cashBack);
        set.m_TranAmount = "-" + total.DecimalText();
    } else if (request.partialApproval) {
        set.m_AuthAmount = Money::FromCentDigits(request.authorize).DecimalText();
        set.m_PurchaseAmount = set.m_AuthAmount;
        set.m_TranAmount = set.m_AuthAmount;
        set.m_GratuityAmount = "0.00";
        set.m_CashBackAmount = "0.00";
        set.m_TaxAmount = "0.00";
    } else {
        auto amount = [](const std::string& cents) {
            return cents.empty() ? std::string() : Money::FromCentDigits(cents).DecimalText();
        };
        set.m_AuthAmount = amount(request.authorize);
        set.m_PurchaseAmount = amount(request.purchase);
        set.m_GratuityAmount = amount(request.gratuity);
        set.m_CashBackAmount = amount(request.cashBack);
        set.m_TranAmount = total.DecimalText();
    }

    set.m_AccountSource = request.swiped ? "M" : "K";
    set.m_CardType = request.cardType;
    set.m_Response = Head(request.hostResponse, 255);
    set.m_Sequence = request.recordNo;
    // The host's reference wins when there is one; otherwise the request's own reference is
    // stored.
    set.m_Reference = request.refNoOut.empty() ? request.refNo : request.refNoOut;
    set.m_InvoiceNo = request.invoiceNo;
    set.m_OperatorId = request.operatorId;
    set.m_Memo = request.memo;
    set.m_ClientAddress = request.clientLabel;
    set.m_NetDate = Head(request.hostMonthYear, 6);
    set.m_NetTime = Head(request.hostTime, 6);
    set.m_PS2000Data = request.acqRefData;
    set.m_AVSResult = request.avsResult;
    set.m_TraceData = Head(request.traceText, 50);

    if (!set.Update()) throw kvCDBException("The record was not written.");
    set.Close();
}

// The set is read only to learn whether any held row exists; with none the answer is 4016. The
// single UPDATE then closes every held row at once.
std::int32_t DataWriter::DeleteHolds(CRequest& request) {
    AssertOnDatabaseThread();
    try {
        CBatchSet set(&db_, Path());
        set.m_strFilter = "IsHeld = 1";
        set.m_strSort = "Id";
        if (!set.Open()) return 1500;
        if (set.IsEOF()) {
            set.Close();
            return 4016;
        }
        const std::time_t now = Now();
        // The post time and date are built as SQL text by the escape helpers and placed into the
        // statement, not bound as parameters.
        const std::string postTime = TimestampEscape(now);
        const std::string postDate = DayStartEscape(now);
        db_.ExecuteSQL("UPDATE BATCH SET BATCH.IsOpen = 0, BATCH.IsHeld = 0, BATCH.Status = 'D', BATCH.eAccount = "
                       "'CLEARED...' + RIGHT(BATCH.eAccount,4) , BATCH.eExpiration = 'XXXX', BATCH.PostTime = " +
                           postTime + ", BATCH.PostDate = " + postDate + " WHERE BATCH.IsHeld = 1",
                       false);
        request.adminSuccess = true;
        request.adminText = "Holds Deleted.";
        request.BuildReply(std::string(), Context());
        set.Close();
        // The counters are read again because the held rows have left the open items. Any
        // kvCDBException, including one from here, is logged and gives 1500.
        LoadCounters();
        return 1000;
    } catch (const kvCDBException& e) {
        Log().Log("Database Error During Delete Holds [%s]", e.m_strError.c_str());
        return 1500;
    }
}

}  // namespace vendrix
