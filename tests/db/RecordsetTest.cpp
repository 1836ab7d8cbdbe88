#include "db/kvCRecordset.h"

#include <gtest/gtest.h>

#include <vector>

#include "TestBatchTable.h"
#include "db/kvCDBException.h"
#include "db/kvDate.h"

namespace vendrix::test {
namespace {

using RecordsetTest = DbFixture;

TEST_F(RecordsetTest, AddNewInsertsOnlySetColumnsSoDefaultsApply) {
    TestBatchSet set(&db_);
    set.m_strFilter = "Id = 0";
    ASSERT_TRUE(set.Open());
    EXPECT_TRUE(set.IsEOF());
    set.AddNew();
    // AddNew leaves every member at its pseudo-null.
    EXPECT_EQ(set.m_Id, kvNullLong);
    EXPECT_EQ(set.m_IsOpen, kvNullByte);
    EXPECT_EQ(set.m_PostDate, kvNullDate);
    EXPECT_TRUE(set.m_Status.empty());
    set.m_Sequence = "00001";
    set.m_IsHeld = 1;
    EXPECT_TRUE(set.Update());

    EXPECT_EQ(Scalar("SELECT IsOpen || '/' || IsHeld || '/' || Status || '/' || eAccount || '/' || "
                     "ifnull(PostDate, 'null') || '/' || typeof(Id) AS v FROM BATCH"),
              "1/1/A/XXXX/null/integer");

    // A long key left at its pseudo-null lets SQLite assign the row id; Release stays NULL.
    TestVersionSet version(&db_);
    ASSERT_TRUE(version.Open());
    version.AddNew();
    version.m_Name = "DB_SCRATCH";
    EXPECT_TRUE(version.Update());
    EXPECT_EQ(Scalar("SELECT Id || '/' || ifnull(Release, 'null') AS v FROM VERSION WHERE Name = 'DB_SCRATCH'"),
              "2/null");
}

TEST_F(RecordsetTest, MoneyAndDatesReadBackNormalised) {
    AddRow("00001", "12.50");
    db_.ExecuteSQL("UPDATE BATCH SET PurchaseAmount = 7, GratuityAmount = NULL, TransDateTime = '2024-03-05 14:07:09'",
                   false);
    TestBatchSet set(&db_);
    ASSERT_TRUE(set.Open());
    ASSERT_FALSE(set.IsEOF());
    EXPECT_EQ(set.m_PurchaseAmount, "7.00");
    EXPECT_EQ(set.m_GratuityAmount, "0.00");
    EXPECT_EQ(kvDate::Format(set.m_TransDateTime), "2024-03-05 14:07:09");
    EXPECT_EQ(set.m_PostDate, kvNullDate);  // NULL, not the constructor's "now"

    db_.ExecuteSQL("UPDATE BATCH SET PurchaseAmount = '12.50'", false);
    ASSERT_TRUE(set.Requery());
    EXPECT_EQ(set.m_PurchaseAmount, "12.50");  // stored as the number 12.5
    EXPECT_EQ(Scalar("SELECT typeof(PurchaseAmount) AS v FROM BATCH"), "real");
}

TEST_F(RecordsetTest, KeysetWalkSeesCurrentRowContents) {
    AddRow("00001", "1.00");
    AddRow("00002", "2.00");
    const auto third = AddRow("00003", "3.00");

    TestBatchSet set(&db_);
    set.m_strFilter = "IsOpen = 1";
    set.m_strSort = "Sequence";
    ASSERT_TRUE(set.Open());
    EXPECT_EQ(set.m_Sequence, "00001");
    set.MoveNext();  // builds the keyset
    EXPECT_EQ(set.m_Sequence, "00002");
    // A change made after the keyset was taken shows when the row is reached.
    db_.ExecuteSQL("UPDATE BATCH SET Status = 'V' WHERE Id = ?", false, {kvVariant(third)});
    set.MoveNext();
    EXPECT_EQ(set.m_Sequence, "00003");
    EXPECT_EQ(set.m_Status, "V");
    set.MoveNext();
    EXPECT_TRUE(set.IsEOF());
}

TEST_F(RecordsetTest, ReadOnlyWalkReadsTheRowsAsTheyWereAtOpen) {
    AddRow("00003", "3.00");
    const auto second = AddRow("00001", "1.50");
    AddRow("00002", "2.00", 0);  // closed: outside the filter
    AddRow("00004", "4.00");

    TestBatchSet set(&db_);
    set.m_strFilter = "IsOpen = ?";
    set.m_FilterParams = {kvVariant(1)};
    set.m_strSort = "Sequence";
    ASSERT_TRUE(set.OpenReadOnly());
    // Changed after the open: the walk still shows the row as it was read.
    db_.ExecuteSQL("UPDATE BATCH SET Status = 'V' WHERE Id = ?", false, {kvVariant(second)});
    std::vector<std::string> seen;
    for (; !set.IsEOF(); set.MoveNext()) seen.push_back(set.m_Sequence + "/" + set.m_PurchaseAmount + "/" + set.m_Status);
    EXPECT_EQ(seen, (std::vector<std::string>{"00001/1.50/A", "00003/3.00/A", "00004/4.00/A"}));

    // Nothing is written through it.
    ASSERT_TRUE(set.OpenReadOnly());
    EXPECT_THROW(set.Edit(), kvCDBException);
    EXPECT_THROW(set.AddNew(), kvCDBException);
    EXPECT_FALSE(set.Update());
    // An ordinary open of the same recordset edits again.
    ASSERT_TRUE(set.Open());
    set.Edit();
    set.m_Memo = "edited";
    EXPECT_TRUE(set.Update());
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH WHERE Memo = 'edited'"), "1");
}

TEST_F(RecordsetTest, EditingEveryRowOutOfTheFilterStillVisitsEachOnce) {
    for (const char* seq : {"00001", "00002", "00003"}) AddRow(seq, "1.00");
    AddRow("00004", "1.00", 0);  // already closed: not part of the walk

    // The batch-close walk: each row leaves the filter as it is edited.
    TestBatchSet set(&db_);
    set.m_strFilter = "IsOpen = 1 AND IsHeld = 0";
    set.m_strSort = "Id";
    ASSERT_TRUE(set.Open());
    std::vector<std::string> visited;
    while (!set.IsEOF()) {
        visited.push_back(set.m_Sequence);
        set.Edit();
        set.m_IsOpen = 0;
        set.m_Status = "X";
        EXPECT_TRUE(set.Update());
        set.MoveNext();
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"00001", "00002", "00003"}));
    EXPECT_EQ(Scalar("SELECT group_concat(Status, '') AS v FROM BATCH WHERE IsOpen = 0"), "XXXA");

    // A walk whose edits keep rows in the filter also visits each exactly once.
    TestBatchSet again(&db_);
    again.m_strFilter = "IsOpen = 0";
    again.m_strSort = "Id";
    ASSERT_TRUE(again.Open());
    int count = 0;
    for (; !again.IsEOF(); again.MoveNext(), ++count) {
        again.Edit();
        again.m_Memo = "closed " + again.m_Sequence;
        EXPECT_TRUE(again.Update());
    }
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH WHERE Memo = 'closed ' || Sequence"), "4");
}

TEST_F(RecordsetTest, EditWritesOnlyChangedColumnsAndCanBeCancelled) {
    const auto id = AddRow("00001", "10.00");
    db_.ExecuteSQL("UPDATE BATCH SET AuthCode = 'ABC123'", false);

    TestBatchSet set(&db_);
    ASSERT_TRUE(set.Open());
    set.Edit();
    set.m_Status = "V";
    set.Edit();  // second Edit cancels and restores
    EXPECT_EQ(set.m_Status, "A");
    EXPECT_FALSE(set.Update());  // not in edit mode any more

    set.Edit();
    EXPECT_FALSE(set.Update());  // nothing changed: no statement, no row changed

    // Another writer changes AuthCode; an edit of other columns must not overwrite it.
    db_.ExecuteSQL("UPDATE BATCH SET AuthCode = 'NEW999'", false);
    set.Edit();
    set.m_Status = "V";
    set.m_GratuityAmount = "";  // pseudo-null: written as NULL
    EXPECT_TRUE(set.Update());
    EXPECT_EQ(Scalar("SELECT Status || AuthCode || ifnull(GratuityAmount, '-') AS v FROM BATCH WHERE Id = " +
                     std::to_string(id)),
              "VNEW999-");
}

TEST_F(RecordsetTest, EditWithoutCurrentRowThrows) {
    TestBatchSet set(&db_);
    set.m_strFilter = "Id = 0";
    ASSERT_TRUE(set.Open());
    EXPECT_THROW(set.Edit(), kvCDBException);
}

TEST_F(RecordsetTest, DirectSqlAndSumAliasesNormaliseMoney) {
    AddRow("00001", "12.50");
    AddRow("00002", "10");
    AddRow("00003", "0.05", 0);

    kvCRecordset totals(&db_);
    ASSERT_TRUE(totals.OpenSQL("SELECT COUNT(*) AS [numRecs], SUM(PurchaseAmount) AS [PurchTot], "
                               "SUM(GratuityAmount) AS [GratTot], max(Sequence) AS [Sequence] "
                               "FROM BATCH WHERE (IsOpen = 1) AND (Status <> 'V')"));
    EXPECT_TRUE((totals.Flags() & kvCRecordset::kDirectSQL) != 0);
    std::string value;
    ASSERT_TRUE(totals.GetFieldValue("numRecs", value));
    EXPECT_EQ(value, "2");
    ASSERT_TRUE(totals.GetFieldValue("[PurchTot]", value));
    EXPECT_EQ(value, "22.50");
    ASSERT_TRUE(totals.GetFieldValue("GratTot", value));  // SUM over NULLs
    EXPECT_EQ(value, "0.00");
    ASSERT_TRUE(totals.GetFieldValue("Sequence", value));  // text column: left alone
    EXPECT_EQ(value, "00002");
    EXPECT_THROW(totals.GetFieldValue("NoSuchColumn", value), kvCDBException);

    // Several grouped rows through MoveNext; no current row at the end leaves the text alone.
    kvCRecordset grouped(&db_);
    ASSERT_TRUE(grouped.OpenSQL("SELECT IsOpen, sum(PurchaseAmount) as [Total] FROM BATCH group by IsOpen ORDER BY IsOpen"));
    std::vector<std::string> totalsByState;
    for (; !grouped.IsEOF(); grouped.MoveNext()) {
        ASSERT_TRUE(grouped.GetFieldValue("Total", value));
        totalsByState.push_back(value);
    }
    EXPECT_EQ(totalsByState, (std::vector<std::string>{"0.05", "22.50"}));
    value = "unchanged";
    EXPECT_FALSE(grouped.GetFieldValue("Total", value));
    EXPECT_EQ(value, "unchanged");
}

TEST_F(RecordsetTest, GroupByInFilterIsAggregateModeWithoutKeyset) {
    AddRow("00001", "1.00");
    AddRow("00002", "2.00");
    AddRow("00003", "3.00", 0);
    TestBatchSet set(&db_);
    set.m_strFilter = "Status = 'A' GROUP BY IsOpen";
    set.m_strSort = "IsOpen";
    ASSERT_TRUE(set.Open());
    EXPECT_TRUE((set.Flags() & kvCRecordset::kAggregate) != 0);
    std::vector<int> groups;
    for (; !set.IsEOF(); set.MoveNext()) groups.push_back(set.m_IsOpen);
    EXPECT_EQ(groups, (std::vector<int>{0, 1}));
}

TEST_F(RecordsetTest, BoundFilterValuesCannotChangeTheStatement) {
    AddRow("00001", "1.00");
    AddRow("00002", "2.00");
    const char* hostile[] = {
        "00001' OR '1'='1",
        "00001'; DROP TABLE BATCH; --",
        "' OR 1=1 --",
        "00001\" OR \"1\"=\"1",
    };
    for (const char* value : hostile) {
        TestBatchSet set(&db_);
        set.m_strFilter = "IsOpen = 1 AND Sequence = ? AND PurchaseAmount = ?";
        set.m_FilterParams = {kvVariant(value), kvVariant("1.00")};
        ASSERT_TRUE(set.Open()) << value;
        EXPECT_TRUE(set.IsEOF()) << value;
        set.MoveNext();  // the keyset query binds the same values
        EXPECT_TRUE(set.IsEOF()) << value;
    }
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH"), "2");

    // The same filter with an ordinary value finds its row, and walking keeps the binding.
    TestBatchSet set(&db_);
    set.m_strFilter = "IsOpen = 1 AND Sequence = ?";
    set.m_FilterParams = {kvVariant("00002")};
    ASSERT_TRUE(set.Open());
    ASSERT_FALSE(set.IsEOF());
    EXPECT_EQ(set.m_PurchaseAmount, "2.00");
    set.MoveNext();
    EXPECT_TRUE(set.IsEOF());

    // A quote inside a stored value round-trips as data.
    set.Requery();
    set.Edit();
    set.m_Memo = "O'Brien + 'x'";
    EXPECT_TRUE(set.Update());
    set.Requery();
    EXPECT_EQ(set.m_Memo, "O'Brien + 'x'");
}

TEST_F(RecordsetTest, OpenFailsWithoutUsableDatabase) {
    kvCDatabase closed;
    TestBatchSet noConnect(&closed);
    EXPECT_FALSE(noConnect.Open());
    TestBatchSet badConnect(&closed, (dir_ / "missing" / "x.db").string());
    EXPECT_FALSE(badConnect.Open());
    EXPECT_TRUE(badConnect.IsEOF());
    badConnect.AddNew();
    EXPECT_FALSE(badConnect.Update());

    // With a usable default connect string the recordset opens the database itself.
    TestBatchSet own(&closed, path_);
    EXPECT_TRUE(own.Open());
    EXPECT_TRUE(closed.IsOpen());
}

}  // namespace
}  // namespace vendrix::test
