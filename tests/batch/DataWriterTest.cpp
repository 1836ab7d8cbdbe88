/*
 * Drives a running DataWriter through the fixture's helpers and checks the BATCH rows it leaves,
 * read back on a second connection. Each test starts the writer and then either records approved
 * requests with Record or hands queued operations to RunQueued or Submit, which wait for a final
 * state. The stored rows, the open-item counter, queued reversals and the log are then compared
 * with fixed values. Amounts go in as cent strings such as "1234" and come out as "12.34", and
 * encrypted fields are checked by decrypting them against their row's FreeText.
 */
#include "batch/DataWriter.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "BatchTestSupport.h"
#include "batch/BatchTime.h"
#include "batch/CBatchSet.h"

namespace vendrix::test {
namespace {

class DataWriterTest : public WriterFixture {
protected:
    // The row with the given sequence, read through the second connection.
    std::unique_ptr<CBatchSet> Row(const std::string& sequence) {
        // EXPECT rather than ASSERT: a missing row is reported, but the set is still returned
        // standing at end of file and the test goes on.
        auto set = std::make_unique<CBatchSet>(&reader_);
        set->m_strFilter = "Sequence = ?";
        set->m_FilterParams = {kvVariant(sequence)};
        EXPECT_TRUE(set->Open());
        EXPECT_FALSE(set->IsEOF()) << "no row " << sequence;
        return set;
    }
    std::string Decipher(const CBatchSet& row, const std::string& hex) {
        // The row's FreeText is passed in with the hex text, so a cipher field can only be read
        // back together with the FreeText of its own row; in the first test that FreeText is kNow
        // as text.
        return SharedCrypto().DecryptStrong_db3DES(row.m_FreeText, hex);
    }
    void Exec(const std::string& sql, const std::vector<kvVariant>& params = {}) {
        // Runs on the reading connection; changes made here are what the writer finds later, such
        // as a row marked voided or debit before a void is tried.
        reader_.ExecuteSQL(sql, false, params);
    }
};

TEST_F(DataWriterTest, ApprovedSaleBecomesOneOpenRow) {
    // An open row left by an earlier run of the same batch.
    Exec("INSERT INTO BATCH (BatchNo, Sequence, TranCode) VALUES ('004', '00007', 'Sale')");
    // The listener receives each new open-item count; the mutex orders its writes against the
    // check at the end.
    std::mutex mutex;
    std::vector<std::int32_t> published;
    counters_.SetOpenItemsListener([&](std::int32_t n) {
        std::lock_guard lock(mutex);
        published.push_back(n);
    });
    // Starting reads the leftover row: its batch 004 becomes the batch number and it counts as one
    // open item.
    StartWriter();
    EXPECT_EQ(writer_->BatchNumber(), 4);
    EXPECT_TRUE(writer_->IsCompatible());
    EXPECT_EQ(counters_.OpenItems(), 1);

    const std::string account = "4111111111111111";
    CRequest sale = ApprovedSale(account, "1234", "AB1234");
    EXPECT_EQ(sale.recordNo, "00008");  // one above the highest open sequence
    // Record returns the sequence the row was stored under, the same value already placed in
    // recordNo.
    EXPECT_EQ(Record(sale), "00008");

    auto row = Row("00008");
    EXPECT_EQ(row->m_Status, "A");
    EXPECT_EQ(row->m_IsOpen, 1);
    EXPECT_EQ(row->m_IsHeld, 0);
    EXPECT_EQ(row->m_Is250, 0);
    EXPECT_EQ(row->m_BatchNo, "004");
    EXPECT_EQ(row->m_TranCode, "Sale");
    // Only the last four digits stay readable: 16 digits become twelve X's and 1111. The clear
    // account and expiration survive only in eAccount and eExpiration.
    EXPECT_EQ(row->m_Account, "XXXXXXXXXXXX1111");
    EXPECT_EQ(row->m_Expiration, "XXXX");
    EXPECT_EQ(row->m_PurchaseAmount, "12.34");
    EXPECT_EQ(row->m_AuthAmount, "12.34");
    EXPECT_EQ(row->m_TranAmount, "12.34");
    EXPECT_EQ(row->m_AuthCode, "AB1234");
    EXPECT_EQ(row->m_Reference, "REFAB1234");
    EXPECT_EQ(row->m_AccountSource, "K");
    EXPECT_EQ(row->m_ClientAddress, "lane-1");
    EXPECT_EQ(row->m_NetDate, "0305");
    EXPECT_EQ(row->m_FreeText, std::to_string(kNow));
    EXPECT_EQ(row->m_TransDateTime, kNow);
    // An open row carries the null date in both post fields; DeleteHolds fills them later.
    EXPECT_EQ(row->m_PostDate, kvNullDate);
    EXPECT_EQ(row->m_PostTime, kvNullDate);
    // The plain account is not inside the stored cipher text, yet decrypting it gives the account
    // back.
    EXPECT_EQ(row->m_eAccount.find(account), std::string::npos);
    EXPECT_EQ(Decipher(*row, row->m_eAccount), account);
    EXPECT_EQ(Decipher(*row, row->m_eExpiration), "1228");
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM BATCH"), "2");

    EXPECT_EQ(counters_.OpenItems(), 2);
    {
        std::lock_guard lock(mutex);
        // One count published at start for the leftover row and one after the sale, and no other
        // calls.
        EXPECT_EQ(published, (std::vector<std::int32_t>{1, 2}));
    }
    const std::string log = LogText();
    // The log masks the account as XXX... plus the last four digits, and the full number appears
    // nowhere in it.
    EXPECT_NE(log.find("Approved Request -- Acct:XXX...1111 Amt:12.34 From:lane-1 App#:AB1234"), std::string::npos);
    EXPECT_EQ(log.find(account), std::string::npos);
}

TEST_F(DataWriterTest, TokenDebitAndPartialApprovalRows) {
    StartWriter();
    CRequest token = ApprovedSale("4111111111111111", "500", "TK0001");
    // A token replaces the card number: it is stored in eAccount verbatim, while the expiration is
    // still encrypted.
    token.token = "TK:1234567890|abcd";
    const std::string tokenSeq = Record(token);

    CRequest debit = ApprovedRequest(TranCodeId::DebitSale, "6011000990139424", "2000", "DB0001");
    // A recordNo set in advance is kept: the row is found under 00000 rather than the next open
    // sequence.
    debit.recordNo = "00000";
    debit.cardType = "Debit";
    debit.swiped = true;
    debit.cashBack = "500";
    // The expiration comes from the track data, the four digits after '=' giving 2912 instead of
    // the 1228 on the keyed rows.
    debit.trackData = "6011000990139424=2912101000";
    Record(debit);

    CRequest partial = ApprovedSale("5500000000000004", "3000", "PP0001");
    // With partialApproval the authorized 1800 cents replaces the 3000 purchase and the 300
    // gratuity: every amount becomes 18.00 and gratuity and tax are zeroed.
    partial.authorize = "1800";
    partial.gratuity = "300";
    partial.partialApproval = true;
    const std::string partialSeq = Record(partial);

    auto t = Row(tokenSeq);
    EXPECT_EQ(t->m_eAccount, "TK:1234567890|abcd");
    EXPECT_EQ(Decipher(*t, t->m_eExpiration), "1228");

    auto d = Row("00000");
    EXPECT_EQ(Decipher(*d, d->m_eAccount), "6011000990139424");
    EXPECT_EQ(Decipher(*d, d->m_eExpiration), "2912");
    // The swiped row gets account source M where the keyed sale got K.
    EXPECT_EQ(d->m_AccountSource, "M");
    EXPECT_EQ(d->m_CashBackAmount, "5.00");
    // TranAmount adds the cash back: 20.00 + 5.00 = 25.00.
    EXPECT_EQ(d->m_TranAmount, "25.00");

    auto p = Row(partialSeq);
    EXPECT_EQ(p->m_AuthAmount, "18.00");
    EXPECT_EQ(p->m_PurchaseAmount, "18.00");
    EXPECT_EQ(p->m_TranAmount, "18.00");
    EXPECT_EQ(p->m_GratuityAmount, "0.00");
    EXPECT_EQ(p->m_TaxAmount, "0.00");
    EXPECT_EQ(counters_.OpenItems(), 3);
}

TEST_F(DataWriterTest, ReturnAndVoiceAuthAreApprovedLocally) {
    StartWriter();
    struct Case {
        TranCodeId code;
        const char* indicator;
        const char* purchase;
        const char* tranAmount;
        const char* authCode;
    } cases[] = {{TranCodeId::Return, "16", "-10.00", "-10.00", ""},
                 {TranCodeId::VoiceAuth, "21", "10.00", "10.00", "VOICE1"}};
    int sequence = 0;
    for (const auto& c : cases) {
        // Both codes are approved by the writer itself; the auth code passed in is the nine
        // characters VOICE1XYZ.
        CRequest r = Queued(c.code, "4111111111111111", "1000", "VOICE1XYZ");
        const CRequest out = RunQueued(r);
        ASSERT_EQ(out.state, RequestState::Recorded) << c.indicator;
        char expectedSeq[16];
        // In the empty table sequences start at 00001 and rise by one per recorded row.
        std::snprintf(expectedSeq, sizeof expectedSeq, "%05d", ++sequence);
        EXPECT_EQ(out.recordNo, expectedSeq);
        // indicators is the case's two-character code padded with 18 spaces to 20 characters; the
        // same code opens SettleData.
        EXPECT_EQ(out.indicators, std::string(c.indicator) + std::string(18, ' '));
        EXPECT_EQ(out.hostMonthYear, MonthDayText(kNow));
        EXPECT_EQ(out.hostTime, HourMinuteText(kNow));
        EXPECT_TRUE(out.approved);  // the local reply was built

        auto row = Row(expectedSeq);
        // A return of 1000 cents is stored negative, -10.00; the voice auth stays positive.
        EXPECT_EQ(row->m_PurchaseAmount, c.purchase);
        EXPECT_EQ(row->m_TranAmount, c.tranAmount);
        EXPECT_EQ(row->m_SettleData.substr(0, 2), c.indicator);
        EXPECT_EQ(row->m_NetDate, MonthDayText(kNow));
        // The return stores no auth code, while the voice auth keeps the first six characters,
        // VOICE1.
        EXPECT_EQ(row->m_AuthCode, c.authCode);
    }
    EXPECT_EQ(counters_.OpenItems(), 2);
}

TEST_F(DataWriterTest, VoidFindsAndMarksTheOriginal) {
    StartWriter();
    Record(ApprovedSale("4111111111111111", "1000", "VOID01"));
    Record(ApprovedSale("5500000000000004", "1000", "DEBT01"));
    const std::string good = Record(ApprovedSale("4012888888881881", "2500", "GOOD01"));
    // These two updates make the originals of the 4013 and 4012 cases below.
    Exec("UPDATE BATCH SET Status = 'V' WHERE AuthCode = 'VOID01'");
    Exec("UPDATE BATCH SET CardType = 'Debit' WHERE AuthCode = 'DEBT01'");

    struct Case {
        const char* account;
        const char* amount;
        const char* auth;
        std::int32_t code;
    } failures[] = {{"4111111111111111", "1000", "VOID01", 4013},
                    {"5500000000000004", "1000", "DEBT01", 4012},
                    {"4012888888881881", "2500", "OTHER1", 4014},
                    {"4012888888881881", "2400", "GOOD01", 4014}};
    // Each failure leaves the request Failed with its own code: 4013 for an already voided row,
    // 4012 for a debit row, 4014 when no row matches the auth code or the amount (2400 against
    // 2500). None queues a reversal.
    for (const auto& c : failures) {
        const CRequest out = RunQueued(Queued(TranCodeId::VoidSale, c.account, c.amount, c.auth));
        EXPECT_EQ(out.state, RequestState::Failed) << c.auth;
        EXPECT_EQ(out.returnCode, c.code) << c.auth;
    }
    EXPECT_TRUE(reversals_.Reasons().empty());

    CRequest voidSale = Queued(TranCodeId::VoidSale, "4012888888881881", "2500", "GOOD01");
    voidSale.accountNumber = "4012888888881881";
    const CRequest out = RunQueued(voidSale);
    ASSERT_EQ(out.state, RequestState::Recorded);
    // The void reuses the original's sequence rather than a new one and copies its auth code,
    // reference, expiry and card type into the request.
    EXPECT_EQ(out.recordNo, good);
    EXPECT_EQ(out.hostAuthCode, "GOOD01");
    EXPECT_EQ(out.refNoOut, "REFGOOD01");
    EXPECT_EQ(out.expiry, "1228");
    EXPECT_EQ(out.cardType, "VISA");
    auto row = Row(good);
    EXPECT_EQ(row->m_Status, "V");
    EXPECT_EQ(row->m_TranCode, "VoidSale");
    // The voided sale is queued for reversal once, with this reason and the original account.
    ASSERT_EQ(reversals_.Reasons(), std::vector<std::string>{"Voided Transaction"});
    EXPECT_EQ(reversals_.Requests()[0].accountNumber, "4012888888881881");

    // The same void again finds only the voided row.
    EXPECT_EQ(RunQueued(voidSale).returnCode, 4013);
    // Still three open items: the void changed the original row in place.
    EXPECT_EQ(counters_.OpenItems(), 3);
}

TEST_F(DataWriterTest, WakesAtOnceForWhatItRecordsEvenWithAnHourBetweenScans) {
    // With no period to fall back on, each of these is done only if its own change wakes the
    // writer: a queued operation it records itself, an approval, a database check.
    periodMs_ = 3600 * 1000;
    StartWriter();
    EXPECT_EQ(RunQueued(Queued(TranCodeId::Return, "4111111111111111", "1000", "")).state, RequestState::Recorded);
    Record(ApprovedSale("4111111111111111", "500", "A1"));
    CRequest check;
    check.clientLabel = "lane-1";
    // A database check needs only a client label here to be answered with DbCheckDone.
    EXPECT_EQ(Submit(check, RequestState::DbCheck, {RequestState::DbCheckDone}).state, RequestState::DbCheckDone);
}

TEST_F(DataWriterTest, VoidReturnByRecordNoMatchesTheNegativeAmount) {
    StartWriter();
    const CRequest ret = RunQueued(Queued(TranCodeId::Return, "4111111111111111", "1000", ""));
    ASSERT_EQ(ret.state, RequestState::Recorded);

    // The return was stored as -10.00; matching by record number also compares the amount, so 999
    // cents fails with 4014 while 1000 matches.
    CRequest wrongAmount = Queued(TranCodeId::VoidReturnByRecordNo, "", "999", "");
    wrongAmount.recordNoIn = ret.recordNo;
    EXPECT_EQ(RunQueued(wrongAmount).returnCode, 4014);

    CRequest byRecord = Queued(TranCodeId::VoidReturnByRecordNo, "", "1000", "");
    byRecord.recordNoIn = ret.recordNo;
    const CRequest out = RunQueued(byRecord);
    ASSERT_EQ(out.state, RequestState::Recorded);
    // No account was passed in; it is decrypted from the original row into the request.
    EXPECT_EQ(out.accountNumber, "4111111111111111");
    auto row = Row(ret.recordNo);
    EXPECT_EQ(row->m_Status, "V");
    EXPECT_EQ(row->m_TranCode, "VoidReturn");
    EXPECT_TRUE(reversals_.Reasons().empty());  // only voided sales are reversed
}

TEST_F(DataWriterTest, PreAuthIsHeldAndItsCaptureMovesToTheOpenSequence) {
    StartWriter();
    Record(ApprovedSale("4111111111111111", "100", "SALE01"));  // open sequence 00001
    const std::string held = Record(ApprovedRequest(TranCodeId::PreAuth, "5500000000000004", "5000", "PA0001"));
    // Held rows take their own sequences from 10001, apart from the open sequence 00001.
    EXPECT_EQ(held, "10001");
    {
        auto row = Row(held);
        EXPECT_EQ(row->m_IsHeld, 1);
        EXPECT_EQ(row->m_IsOpen, 1);
        EXPECT_EQ(row->m_TranCode, "PreAuth");
    }
    EXPECT_EQ(counters_.OpenItems(), 2);

    CRequest capture = Queued(TranCodeId::PreAuthCapture, "5500000000000004", "5000", "PA0001");
    capture.originalAuthorized = "5000";
    capture.purchase = "5200";
    capture.gratuity = "800";
    const CRequest out = RunQueued(capture);
    ASSERT_EQ(out.state, RequestState::Recorded);
    // The capture moves the held row to the next open sequence, 00002, and reports its auth code
    // and reference.
    EXPECT_EQ(out.recordNo, "00002");
    EXPECT_EQ(out.hostAuthCode, "PA0001");
    EXPECT_EQ(out.refNoOut, "REFPA0001");

    auto row = Row("00002");
    EXPECT_EQ(row->m_IsHeld, 0);
    EXPECT_EQ(row->m_TranCode, "PreAuthCapture");
    // Purchase 5200 and gratuity 800 give 52.00 + 8.00 = 60.00, while the authorized 50.00 comes
    // from originalAuthorized.
    EXPECT_EQ(row->m_PurchaseAmount, "52.00");
    EXPECT_EQ(row->m_GratuityAmount, "8.00");
    EXPECT_EQ(row->m_TranAmount, "60.00");
    EXPECT_EQ(row->m_AuthAmount, "50.00");
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM BATCH WHERE Sequence = '10001'"), "0");
    EXPECT_EQ(counters_.OpenItems(), 2);  // a capture adds no row

    // Capturing a debit row or nothing at all.
    Exec("UPDATE BATCH SET CardType = 'Debit' WHERE AuthCode = 'SALE01'");
    // A debit original fails with 4012 and an auth code without a row with 4014, as for voids.
    EXPECT_EQ(RunQueued(Queued(TranCodeId::PreAuthCapture, "4111111111111111", "100", "SALE01")).returnCode, 4012);
    EXPECT_EQ(RunQueued(Queued(TranCodeId::PreAuthCapture, "4111111111111111", "100", "NONE01")).returnCode, 4014);
}

TEST_F(DataWriterTest, CapturePrefersTheRowWithoutGratuity) {
    StartWriter();
    const std::string first = Record(ApprovedRequest(TranCodeId::PreAuth, "4111111111111111", "3000", "TWIN01"));
    Record(ApprovedRequest(TranCodeId::PreAuth, "4111111111111111", "3000", "TWIN01"));
    // Two held rows with the same account, amount and auth code; only the first gets a gratuity.
    Exec("UPDATE BATCH SET GratuityAmount = '2.00' WHERE Sequence = ?", {kvVariant(first)});

    CRequest capture = Queued(TranCodeId::PreAuthCapture, "4111111111111111", "3000", "TWIN01");
    capture.originalAuthorized = "3000";
    capture.gratuity = "500";
    ASSERT_EQ(RunQueued(capture).state, RequestState::Recorded);
    EXPECT_EQ(Row(first)->m_GratuityAmount, "2.00");  // untouched, still held
    EXPECT_EQ(Row(first)->m_IsHeld, 1);
    // The capture took Id 2, the row without gratuity; its 500-cent gratuity reads back as 5
    // through the SQL concatenation.
    EXPECT_EQ(Scalar("SELECT GratuityAmount || ' ' || TranCode AS v FROM BATCH WHERE Id = 2"), "5 PreAuthCapture");

    // Only rows with a gratuity are left: the second pass takes one of them.
    capture.gratuity = "700";
    const CRequest again = RunQueued(capture);
    ASSERT_EQ(again.state, RequestState::Recorded);
    // With only the gratuity row left, Id 1 is taken: its 2.00 becomes 7 and it leaves the held
    // state.
    EXPECT_EQ(Scalar("SELECT GratuityAmount || ' ' || IsHeld AS v FROM BATCH WHERE Id = 1"), "7 0");
}

TEST_F(DataWriterTest, DeleteHoldsClosesHeldRows) {
    StartWriter();
    CRequest holds;
    holds.kind = RequestKind::Rejected;
    holds.tStream = "Admin";
    holds.tranCodeId = TranCodeId::DeleteHolds;
    holds.tranCodeName = "DeleteHolds";

    // With no held rows the operation fails with 4016 instead of reporting success.
    CRequest out = Submit(holds, RequestState::BatchOperation, {RequestState::Recorded, RequestState::BatchFailed});
    EXPECT_EQ(out.state, RequestState::BatchFailed);
    EXPECT_EQ(out.returnCode, 4016);

    const std::string sale = Record(ApprovedSale("4111111111111111", "100", "SALE01"));
    const std::string held = Record(ApprovedRequest(TranCodeId::PreAuth, "5500000000000004", "5000", "PA0001"));
    const std::string oldAccount = Row(held)->m_eAccount;
    EXPECT_EQ(counters_.OpenItems(), 2);

    out = Submit(holds, RequestState::BatchOperation, {RequestState::Recorded, RequestState::BatchFailed});
    ASSERT_EQ(out.state, RequestState::Recorded);
    EXPECT_TRUE(out.adminSuccess);
    EXPECT_EQ(out.adminText, "Holds Deleted.");

    auto row = Row(held);
    EXPECT_EQ(row->m_Status, "D");
    EXPECT_EQ(row->m_IsOpen, 0);
    EXPECT_EQ(row->m_IsHeld, 0);
    // The account is reduced to CLEARED... and the last four characters of the old cipher text,
    // and the expiration is masked.
    EXPECT_EQ(row->m_eAccount, "CLEARED..." + oldAccount.substr(oldAccount.size() - 4));
    EXPECT_EQ(row->m_eExpiration, "XXXX");
    // PostDate holds midnight of kNow's local day, read as SQL text to see its stored form;
    // PostTime holds kNow itself.
    const std::tm day = LocalTm(kNow);
    char expectedDate[64];
    std::snprintf(expectedDate, sizeof expectedDate, "%04d-%02d-%02d 00:00:00", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    EXPECT_EQ(Scalar("SELECT PostDate AS v FROM BATCH WHERE Sequence = ?", {kvVariant(held)}), expectedDate);
    EXPECT_EQ(row->m_PostTime, kNow);
    EXPECT_EQ(Row(sale)->m_Status, "A");
    // The deleted hold no longer counts; only the sale remains.
    EXPECT_EQ(counters_.OpenItems(), 1);  // reloaded
}

TEST_F(DataWriterTest, BatchCloseIsHandedToItsHandler) {
    // Without a batch close handler the request fails rather than hanging in BatchOperation.
    StartWriter();
    CRequest close;
    close.kind = RequestKind::Rejected;
    close.tStream = "Admin";
    close.tranCodeId = TranCodeId::BatchClose;
    CRequest out = Submit(close, RequestState::BatchOperation, {RequestState::Recorded, RequestState::BatchFailed});
    EXPECT_EQ(out.state, RequestState::BatchFailed);
    EXPECT_EQ(out.returnCode, 4003);
    // The handler is part of the setup a writer is built with, so this writer is stopped and a new
    // one built with a handler.
    writer_->Stop();

    DataWriterSetup setup;
    setup.registry = &registry_;
    setup.counters = &counters_;
    setup.crypto = &SharedCrypto();
    setup.log = log_.get();
    setup.baseDirectory = dir_.path();
    // The handler gets the request and the writer; returning 1000 after raising the batch number
    // ends the request Recorded.
    setup.batchClose = [](CRequest& request, DataWriter& writer) {
        request.adminText = "closed " + writer.BatchNoText();
        writer.SetBatchNumber(writer.BatchNumber() + 1);
        return std::int32_t{1000};
    };
    writer_ = std::make_unique<DataWriter>(setup);
    ASSERT_TRUE(writer_->Start());
    out = Submit(close, RequestState::BatchOperation, {RequestState::Recorded, RequestState::BatchFailed});
    EXPECT_EQ(out.state, RequestState::Recorded);
    // BatchNoText gave the number as three digits, 001, before the handler raised it to 2.
    EXPECT_EQ(out.adminText, "closed 001");
    EXPECT_EQ(writer_->BatchNumber(), 2);
}

TEST_F(DataWriterTest, BatchNumberAtStart) {
    // The cases give the start rule: an empty table starts at 1; closed rows alone give the next
    // number, 041 giving 42 and 999 wrapping to 1; an open row keeps its batch, 007 over closed
    // 006; a held open row is ignored, so closed 011 gives 12.
    struct Case {
        const char* rows;  // inserted before the writer starts
        int batch;
    } cases[] = {
        {"", 1},
        {"INSERT INTO BATCH (IsOpen, BatchNo, Sequence) VALUES (0, '999', '00003')", 1},
        {"INSERT INTO BATCH (IsOpen, BatchNo, Sequence) VALUES (0, '041', '00003')", 42},
        {"INSERT INTO BATCH (IsOpen, BatchNo, Sequence) VALUES (0, '006', '00009'), (1, '007', '00002')", 7},
        {"INSERT INTO BATCH (IsOpen, IsHeld, BatchNo, Sequence) VALUES (0, 0, '011', '00009'), "
         "(1, 1, '010', '10001')",
         12},
    };
    // Each case empties the table, starts its own writer and checks both the number and the
    // BatchNo of a fresh sale, e.g. 42 stored as 042.
    for (const auto& c : cases) {
        Exec("DELETE FROM BATCH");
        if (*c.rows != '\0') reader_.ExecuteSQL(c.rows, true);
        StartWriter();
        EXPECT_EQ(writer_->BatchNumber(), c.batch) << c.rows;
        const std::string seq = Record(ApprovedSale("4111111111111111", "100", "BN0001"));
        char expected[16];
        std::snprintf(expected, sizeof expected, "%03d", c.batch);
        EXPECT_EQ(Row(seq)->m_BatchNo, expected) << c.rows;
        // Stopping and dropping the writer lets the next StartWriter build a new one over the next
        // case's rows.
        writer_->Stop();
        writer_.reset();
    }
}

TEST_F(DataWriterTest, ScratchWriteAnswersTheDatabaseCheck) {
    StartWriter();
    CRequest check;
    check.tranCodeId = TranCodeId::Sale;
    const CRequest out = Submit(check, RequestState::DbCheck, {RequestState::DbCheckDone});
    EXPECT_TRUE(out.dbCheckWritten);
    EXPECT_EQ(out.errorText, "");
    // The scratch row used for the write is removed again afterwards.
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM VERSION WHERE Name = 'DB_SCRATCH'"), "0");
}

#ifndef NDEBUG
using DataWriterDeathTest = DataWriterTest;

// Built only without NDEBUG; there, calling either member from the test thread while the writer
// runs must abort with this message.
TEST_F(DataWriterDeathTest, DatabaseMembersBelongToTheDatabaseThreadWhileItRuns) {
    // The forked child only calls in and aborts; the writer and its files stay the parent's.
    StartWriter();
    EXPECT_DEATH(writer_->Database(), "the database thread only");
    CRequest request;
    EXPECT_DEATH(writer_->UpdateOriginal(request), "the database thread only");
    writer_->Stop();
    // Stopped: the connection is free again (closed, but reachable from the start-up thread).
    EXPECT_FALSE(writer_->Database().IsOpen());
}
#endif

}  // namespace
}  // namespace vendrix::test
