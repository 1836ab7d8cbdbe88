/*
 * Tests that the DataWriter treats lane-supplied lookup values only as data, fails requests and
 * reverses host approvals while another connection holds the write lock, writes each of many
 * requests that arrive together exactly once, and reverses withdrawn approvals instead of
 * recording them. The fixture subclass adds two helpers: one submits several requests in a single
 * registry burst, and one waits for the registry to drain. Each test places its entries and then
 * calls StartWriter. It then checks request states and return codes, the BATCH rows read through
 * the second connection, the open-item counter, the recorded reversals and the log text.
 */
#include <gtest/gtest.h>

#include "BatchTestSupport.h"
#include "batch/CBatchSet.h"

namespace vendrix::test {
namespace {

class DataWriterSafetyTest : public WriterFixture {
protected:
    // Registers every request at once (the writer takes what has arrived in one scan) and waits
    // until each has left `state`; returns them in order.
    std::vector<CRequest> SubmitTogether(std::vector<CRequest> requests, RequestState state) {
        // All entries are added before any wait, so the writer can pick them up together in one
        // scan rather than one per scan.
        for (CRequest& r : requests) {
            r.state = state;
            EXPECT_EQ(registry_.Add(r), 0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<CRequest> out(requests.size());
        // The index moves only when request i has left `state`, so requests are collected in
        // order; a later one that finished early is taken without a further wait.
        for (std::size_t i = 0; i < requests.size();) {
            // The generation is read before the check, as in Submit, so the wait below is measured
            // against the state that check saw.
            const std::uint64_t seen = registry_.Generation();
            // A request missing from the registry does not advance the index, unlike in Submit; it
            // ends only at the deadline.
            if (registry_.Get(requests[i].requestId, out[i]) && out[i].state != state) {
                registry_.Remove(requests[i].requestId);
                ++i;
                continue;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // Breaking leaves the remaining `out` entries default-constructed and their
                // requests still in the registry.
                ADD_FAILURE() << "request " << i << " stuck";
                break;
            }
            registry_.WaitForChange(seen, 100);
        }
        return out;
    }
    // Waits (bounded) until the writer has let every entry go.
    bool WaitUntilEmpty() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Nothing here removes entries, so the count reaches zero only when the writer has let
        // each one go.
        while (registry_.Count() != 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            registry_.WaitForChange(registry_.Generation(), 100);
        }
        return true;
    }
};

// Lookup values come from the lane; they must only ever be compared, never run.
TEST_F(DataWriterSafetyTest, QuotesAndSqlInLookupValuesFindNothing) {
    StartWriter();
    // The sale takes an open sequence number and the PreAuth a held one; the expected BATCH text
    // below depends on both rows.
    const std::string seq = Record(ApprovedSale("4111111111111111", "1000", "AU0001"));
    Record(ApprovedRequest(TranCodeId::PreAuth, "4111111111111111", "1000", "AU0002"));

    struct Case {
        TranCodeId code;
        const char* account;
        const char* authCode;
        const char* recordNo;
    } cases[] = {
        {TranCodeId::VoidSaleByRecordNo, "", "", "00001' OR '1'='1"},
        {TranCodeId::VoidSaleByRecordNo, "", "", "00001'; DROP TABLE BATCH; --"},
        {TranCodeId::VoidSaleByRecordNo, "", "", "0 OR 1=1"},
        {TranCodeId::VoidSale, "4111111111111111", "X' OR 'a'='a", ""},
        {TranCodeId::VoidSale, "4111111111111111", "AU0001' --", ""},
        {TranCodeId::VoidSale, "' OR 1=1 --", "AU0001", ""},
        {TranCodeId::VoidReturn, "' OR ''='", "", ""},
        {TranCodeId::PreAuthCapture, "4111111111111111", "' OR IsHeld = 1 OR '", ""},
        {TranCodeId::PreAuthCaptureByRecordNo, "", "", "10001' OR '1'='1"},
        {TranCodeId::AdjustByRecordNo, "", "", "x'); UPDATE BATCH SET Status = 'V'; --"},
    };
    // Each value carries a quote or SQL fragment; every case must fail with 4014 and leave the
    // table untouched.
    for (const auto& c : cases) {
        CRequest r = Queued(c.code, c.account, "1000", c.authCode);
        r.recordNoIn = c.recordNo;
        const CRequest out = RunQueued(r);
        EXPECT_EQ(out.state, RequestState::Failed) << c.recordNo << c.authCode << c.account;
        EXPECT_EQ(out.returnCode, 4014) << c.recordNo << c.authCode << c.account;
    }

    // Both rows must be unchanged. For example, the sale gives seq + "A0Sale" and the held PreAuth
    // gives "10001A1PreAuth"; an injected OR clause that matched would have changed a Status or
    // IsHeld.
    EXPECT_EQ(Scalar("SELECT group_concat(Sequence || Status || IsHeld || TranCode, ',') AS v FROM BATCH"),
              seq + "A0Sale,10001A1PreAuth");
    // The table must still exist after the DROP attempt.
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM sqlite_master WHERE name = 'BATCH'"), "1");

    // The genuine values still work.
    CRequest good = Queued(TranCodeId::VoidSaleByRecordNo, "", "1000", "");
    // The control case shows that the failures above came from the values themselves, not from a
    // broken void by record number.
    good.recordNoIn = seq;
    EXPECT_EQ(RunQueued(good).state, RequestState::Recorded);
}

// Another connection holds the write lock past the busy time-out: the file cannot be written for
// now.
TEST_F(DataWriterSafetyTest, UnwritableDatabaseFailsEachRequestAndKeepsRunning) {
    // A 100 ms lock wait lets writes give up quickly while the blocker holds the lock.
    busyTimeoutMs_ = 100;
    StartWriter();
    const std::string kept = Record(ApprovedSale("4111111111111111", "1000", "KEEP01"));
    EXPECT_EQ(counters_.OpenItems(), 1);

    kvCDatabase blocker;
    blocker.Open(path_, 8);
    // The blocker holds the write lock until the ROLLBACK below, so every write in between exceeds
    // the busy time-out.
    blocker.ExecuteSQL("BEGIN IMMEDIATE", true);

    CRequest check;
    // The DbCheck entry is a default-constructed request; its scratch write fails with 1501, and
    // the error text names the operation and the lock.
    const CRequest checked = Submit(check, RequestState::DbCheck, {RequestState::DbCheckDone});
    EXPECT_FALSE(checked.dbCheckWritten);
    EXPECT_EQ(checked.returnCode, 1501);
    EXPECT_EQ(checked.errorText.rfind("Database Error During ScratchWrite [", 0), 0u) << checked.errorText;
    EXPECT_NE(checked.errorText.find("locked"), std::string::npos) << checked.errorText;

    // The host approved this sale but it cannot be written: it fails with 1500, the open count
    // stays 1, and one reversal is queued.
    const CRequest failed = Submit(ApprovedSale("5500000000000004", "2000", "LOST01"), RequestState::Approved,
                                   {RequestState::Recorded, RequestState::Failed});
    EXPECT_EQ(failed.state, RequestState::Failed);
    EXPECT_EQ(failed.returnCode, 1500);
    EXPECT_EQ(counters_.OpenItems(), 1);
    // The host approved it and the batch does not hold it: the approval is reversed.
    ASSERT_EQ(reversals_.Reasons(), std::vector<std::string>{"Approved but not Recorded"});
    EXPECT_EQ(reversals_.Requests().front().requestAuthCode, "LOST01");

    // The void fails the same way, and the log records the MarkOriginalVoid error.
    const CRequest voidFailed = RunQueued(Queued(TranCodeId::VoidSale, "4111111111111111", "1000", "KEEP01"));
    EXPECT_EQ(voidFailed.returnCode, 1500);

    blocker.ExecuteSQL("ROLLBACK", true);
    blocker.Close();

    // After the lock is released the same check succeeds, which shows the writer kept running
    // through the failures.
    EXPECT_TRUE(Submit(check, RequestState::DbCheck, {RequestState::DbCheckDone}).dbCheckWritten);
    const std::string later = Record(ApprovedSale("5500000000000004", "2000", "LATE01"));
    EXPECT_EQ(Scalar("SELECT group_concat(AuthCode || Status, ',') AS v FROM BATCH"), "KEEP01A,LATE01A");
    EXPECT_EQ(counters_.OpenItems(), 2);

    const std::string log = LogText();
    EXPECT_NE(log.find("Database Write Error -> "), std::string::npos);
    EXPECT_NE(log.find("Database Error During MarkOriginalVoid ["), std::string::npos);
    // The log must not contain either full account number.
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(log.find("5500000000000004"), std::string::npos);
    (void)kept;
    (void)later;
}

TEST_F(DataWriterSafetyTest, RequestsArrivingTogetherAreEachWrittenOnce) {
    StartWriter();
    std::vector<CRequest> sales;
    // Five empty DbCheck requests show that concurrent scratch writes leave no DB_SCRATCH row
    // behind in VERSION.
    std::vector<CRequest> checks(5);
    for (int i = 0; i < 12; ++i) sales.push_back(ApprovedSale("4111111111111111", "100", "AUTH" + std::to_string(i)));
    const std::vector<CRequest> checked = SubmitTogether(checks, RequestState::DbCheck);
    const std::vector<CRequest> recorded = SubmitTogether(sales, RequestState::Approved);
    for (const CRequest& c : checked) EXPECT_TRUE(c.dbCheckWritten);
    for (const CRequest& r : recorded) EXPECT_EQ(r.state, RequestState::Recorded);
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM BATCH"), "12");
    // Twelve distinct sequences show that no two sales arriving in one scan shared a record
    // number.
    EXPECT_EQ(Scalar("SELECT Count(DISTINCT Sequence) AS v FROM BATCH"), "12");
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM VERSION WHERE Name = 'DB_SCRATCH'"), "0");
    EXPECT_EQ(counters_.OpenItems(), 12);
}

// Another connection holding the file's write lock past the writer's lock wait: nothing may be
// reported written that is not in the file, the host's approvals are reversed, and the writer
// goes on once the other lets go. (One that lets go within the wait only delays the commit; a
// reader alone no longer blocks the writer at all, the log being write-ahead.)
TEST_F(DataWriterSafetyTest, WriteLockHeldElsewhereReportsNothingAsWritten) {
    busyTimeoutMs_ = 100;
    StartWriter();
    Record(ApprovedSale("4111111111111111", "1000", "KEEP01"));

    kvCDatabase reader;
    reader.Open(path_, 8);
    // Despite its name, this connection takes the write lock, not just a read.
    reader.ExecuteSQL("BEGIN IMMEDIATE", true);  // takes the write lock
    ASSERT_TRUE(reader.InTransaction());

    std::vector<CRequest> checks(2);
    const std::vector<CRequest> checked = SubmitTogether(checks, RequestState::DbCheck);
    const std::vector<CRequest> failed =
        SubmitTogether({ApprovedSale("5500000000000004", "2000", "LOST01"), ApprovedSale("5500000000000004", "2500", "LOST02")},
                       RequestState::Approved);
    for (const CRequest& c : checked) {
        EXPECT_FALSE(c.dbCheckWritten);
        EXPECT_EQ(c.returnCode, 1501);
    }
    for (const CRequest& f : failed) {
        EXPECT_EQ(f.state, RequestState::Failed);
        EXPECT_EQ(f.returnCode, 1500);
    }
    EXPECT_EQ(counters_.OpenItems(), 1);
    // There is one reversal per lost sale, in submission order.
    EXPECT_EQ(reversals_.Reasons(), (std::vector<std::string>{"Approved but not Recorded", "Approved but not Recorded"}));

    reader.ExecuteSQL("ROLLBACK", true);
    reader.Close();
    // The writer records again once the lock is released.
    Record(ApprovedSale("5500000000000004", "2000", "LATE01"));
    EXPECT_EQ(Scalar("SELECT group_concat(AuthCode, ',') AS v FROM BATCH"), "KEEP01,LATE01");
    EXPECT_EQ(counters_.OpenItems(), 2);
    EXPECT_EQ(LogText().find("5500000000000004"), std::string::npos);
}

TEST_F(DataWriterSafetyTest, AnApprovalItsLaneGaveUpIsReversedNotRecorded) {
    const struct {
        const char* name;
        TranCodeId code;
        bool reversed;
    } cases[] = {
        {"credit sale", TranCodeId::Sale, true},
        {"debit sale", TranCodeId::DebitSale, true},
        {"locally approved return: nothing at the host", TranCodeId::Return, false},
        {"authorization only: no row either way", TranCodeId::AuthOnly, false},
    };
    // Withdrawn before the writer runs, as by a session whose lane timed out.
    for (const auto& c : cases) {
        // Every case is added in Approved and withdrawn before StartWriter, so the writer's first
        // scan finds all four already withdrawn.
        CRequest r = ApprovedRequest(c.code, "4111111111111111", "1500", "GONE01");
        r.state = RequestState::Approved;
        ASSERT_EQ(registry_.Add(r), 0);
        ASSERT_TRUE(registry_.Withdraw(r.requestId));
    }
    StartWriter();
    // The registry drains only when the writer has dropped all four withdrawn entries.
    ASSERT_TRUE(WaitUntilEmpty());
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM BATCH"), "0");
    EXPECT_EQ(counters_.OpenItems(), 0);

    std::vector<TranCodeId> reversed;
    for (const CRequest& r : reversals_.Requests()) reversed.push_back(r.tranCodeId);
    std::vector<TranCodeId> expected;
    // The expected list keeps case order, so only Sale and then DebitSale may appear; Return and
    // AuthOnly must not be reversed.
    for (const auto& c : cases)
        if (c.reversed) expected.push_back(c.code);
    EXPECT_EQ(reversed, expected);
    for (const std::string& reason : reversals_.Reasons()) EXPECT_EQ(reason, "Approved but not Recorded");
    // The log masks the account to its last four digits and shows the purchase "1500" as 15.00.
    EXPECT_NE(LogText().find("Approved Request NOT Recorded (client gone) -- Acct:XXX...1111 Amt:15.00"),
              std::string::npos);
}

}  // namespace
}  // namespace vendrix::test
