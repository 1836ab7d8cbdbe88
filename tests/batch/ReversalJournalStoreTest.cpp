// The reversal journal on the batch database: what it stores and how, its removal without a
// trace, and the batch writer's share (an approved sale's intent ends with its row; a sale that
// cannot be recorded is reversed).
#include "batch/ReversalJournalStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "BatchTestSupport.h"

namespace vendrix::test {
namespace {

class ReversalJournalStoreTest : public WriterFixture {
protected:
    static CRequest DebitSale(const std::string& cents) {
        CRequest r;
        r.tStream = "Transaction";
        r.tranCodeId = TranCodeId::DebitSale;
        r.tranCodeName = CRequest::TranCodeName(TranCodeId::DebitSale);
        r.cardClass = kCardClassDebit;
        r.cardType = "Debit";
        r.accountNumber = "6011000990139424";
        r.trackData = "6011000990139424=2512";
        r.pinBlock = "0123456789ABCDEF";
        r.derivedKey = "FFFF9876543210E00001";
        r.purchase = r.authorize = cents;
        r.refNoOut = "654321";
        r.clientLabel = "lane-3";
        return r;
    }
    std::string FileBytes(const std::string& suffix = "") {
        std::ifstream in(path_ + suffix, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits (bounded) until the write-ahead log no longer holds `text`.
    bool LogLoses(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (FileBytes("-wal").find(text) != std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

TEST_F(ReversalJournalStoreTest, KeepsCardDataEncipheredAndLeavesNoTraceWhenRemoved) {
    ReversalJournalStore journal(SharedCrypto(), *log_);
    ASSERT_TRUE(journal.Open(path_));
    CRequest sale = DebitSale("2500");
    const std::int64_t intent = journal.RecordIntent(sale);
    ASSERT_NE(intent, 0);
    EXPECT_EQ(Scalar("SELECT Kind || ' ' || Account || ' ' || PurchaseAmount AS v FROM REVERSAL_JOURNAL"),
              "I XXXXXXXXXXXX9424 2500");
    const std::string cipher = Scalar("SELECT eRequest AS v FROM REVERSAL_JOURNAL");
    for (const char* secret : {"6011000990139424", "0123456789ABCDEF", "9876543210E"}) {
        EXPECT_EQ(cipher.find(secret), std::string::npos);
        EXPECT_EQ(FileBytes().find(secret), std::string::npos) << secret;
    }

    // The intent becomes the reversal in place; its next attempt rewrites it again.
    CRequest reversal = sale;
    reversal.tranCodeId = TranCodeId::DebitReversal;
    reversal.reversalAttempt = 1;
    reversal.journalId = intent;
    EXPECT_EQ(journal.RecordReversal(reversal, "HostTimeoutOnResponse"), intent);
    reversal.reversalAttempt = 2;
    EXPECT_EQ(journal.RecordReversal(reversal, "PreviousReversalFailed"), intent);
    std::vector<JournalEntry> entries;
    ASSERT_TRUE(journal.Load(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].intent);
    EXPECT_EQ(entries[0].reason, "PreviousReversalFailed");
    EXPECT_EQ(entries[0].request.tranCodeId, TranCodeId::DebitReversal);
    EXPECT_EQ(entries[0].request.reversalAttempt, 2);
    EXPECT_EQ(entries[0].request.trackData, sale.trackData);
    EXPECT_EQ(entries[0].request.pinBlock, sale.pinBlock);
    EXPECT_EQ(entries[0].request.refNoOut, "654321");

    // Removed for good: not even the ciphertext stays in the file's free pages.
    const std::string last = Scalar("SELECT eRequest AS v FROM REVERSAL_JOURNAL");
    ASSERT_TRUE(journal.Remove(intent));
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM REVERSAL_JOURNAL"), "0");
    reader_.Close();
    EXPECT_EQ(FileBytes().find(last.substr(0, 32)), std::string::npos);
    EXPECT_EQ(FileBytes().find(cipher.substr(0, 32)), std::string::npos);
}

// A finished reversal's row, and the intent an approved debit sale ends, are deleted from the
// file; their old page images must not stay in the write-ahead log once the writer is idle.
TEST_F(ReversalJournalStoreTest, RemovedRowsLeaveTheWriteAheadLogOnceTheWriterIsIdle) {
    ReversalJournalStore journal(SharedCrypto(), *log_);
    ASSERT_TRUE(journal.Open(path_));
    journal_ = &journal;
    StartWriter();

    // A debit sale journaled for reversal, reversed, done.
    CRequest sale = DebitSale("2500");
    sale.clientLabel = "lane-probe-4711";
    const std::int64_t id = journal.RecordIntent(sale);
    ASSERT_NE(id, 0);
    CRequest reversal = sale;
    reversal.tranCodeId = TranCodeId::DebitReversal;
    reversal.reversalAttempt = 1;
    reversal.journalId = id;
    ASSERT_EQ(journal.RecordReversal(reversal, "HostTimeoutOnResponse"), id);
    const std::string cipher = Scalar("SELECT eRequest AS v FROM REVERSAL_JOURNAL").substr(0, 32);
    ASSERT_NE(FileBytes("-wal").find(cipher), std::string::npos);  // the log holds the row now
    ASSERT_TRUE(journal.Remove(id));
    EXPECT_TRUE(LogLoses(cipher));
    EXPECT_TRUE(LogLoses(sale.clientLabel));

    // An approved debit sale: the writer ends its intent with the row.
    CRequest approved = DebitSale("3100");
    approved.clientLabel = "lane-probe-0815";
    approved.hostAuthCode = "AP1234";
    approved.journalId = journal.RecordIntent(approved);
    ASSERT_NE(approved.journalId, 0);
    const std::string intent = Scalar("SELECT eRequest AS v FROM REVERSAL_JOURNAL").substr(0, 32);
    ASSERT_NE(FileBytes("-wal").find(intent), std::string::npos);
    EXPECT_EQ(Submit(approved, RequestState::Approved, {RequestState::Recorded, RequestState::Failed}).state,
              RequestState::Recorded);
    EXPECT_TRUE(LogLoses(intent));
    EXPECT_TRUE(LogLoses(approved.clientLabel));
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM REVERSAL_JOURNAL"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH"), "1");
}

TEST_F(ReversalJournalStoreTest, ClosedJournalRefusesSoTheSaleIsNotSent) {
    ReversalJournalStore journal(SharedCrypto(), *log_);
    EXPECT_EQ(journal.RecordIntent(DebitSale("100")), 0);
    std::vector<JournalEntry> entries;
    EXPECT_FALSE(journal.Load(entries));
}

TEST_F(ReversalJournalStoreTest, ApprovedSaleEndsItsIntentOrIsReversed) {
    ReversalJournalStore journal(SharedCrypto(), *log_);
    ASSERT_TRUE(journal.Open(path_));
    StartWriter();

    // Recorded: the row and the end of the intent are one commit.
    CRequest sale = DebitSale("2500");
    sale.hostAuthCode = "AP1234";
    sale.recordNo = "00000";
    sale.journalId = journal.RecordIntent(sale);
    ASSERT_NE(sale.journalId, 0);
    EXPECT_EQ(Submit(sale, RequestState::Approved, {RequestState::Recorded, RequestState::Failed}).state,
              RequestState::Recorded);
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM REVERSAL_JOURNAL"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH"), "1");

    // Not recorded: 1500 to the lane, the approval reversed, the intent kept for the reversal.
    reader_.ExecuteScript("CREATE TRIGGER refuse BEFORE INSERT ON BATCH BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    CRequest debit = DebitSale("3100");
    debit.hostAuthCode = "AP5555";
    debit.journalId = journal.RecordIntent(debit);
    CRequest credit = ApprovedSale("4111111111111111", "4200", "AP7777");
    credit.indicators = "05AB" + std::string(16, ' ');
    credit.acqRefData = "P1234567890123456789";
    for (const CRequest& r : {debit, credit}) {
        const CRequest out = Submit(r, RequestState::Approved, {RequestState::Recorded, RequestState::Failed});
        EXPECT_EQ(out.state, RequestState::Failed);
        EXPECT_EQ(out.returnCode, 1500);
    }
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH"), "1");
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM REVERSAL_JOURNAL WHERE Kind = 'I'"), "1");
    const std::vector<CRequest> reversed = reversals_.Requests();
    ASSERT_EQ(reversed.size(), 2u);
    EXPECT_EQ(reversals_.Reasons(), (std::vector<std::string>{"Approved but not Recorded", "Approved but not Recorded"}));
    EXPECT_EQ(reversed[0].tranCodeId, TranCodeId::DebitSale);
    EXPECT_EQ(reversed[0].journalId, debit.journalId);  // its reversal takes over the intent
    EXPECT_EQ(reversed[1].requestAuthCode, "AP7777");    // a credit reversal names the approval
    EXPECT_EQ(reversed[1].originalIndicators, credit.indicators);
    EXPECT_EQ(reversed[1].acqRefDataIn, "P1234567890123456789");
}

}  // namespace
}  // namespace vendrix::test
