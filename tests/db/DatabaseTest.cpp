/*
 * Exercises kvCDatabase on a fixture database with a BATCH table. It checks that a statement using
 * '+' concatenation, RIGHT and an ODBC-style timestamp literal runs on SQLite. It also checks that
 * the kept column lists and primary keys follow CREATE, ALTER and DROP, and that failures throw
 * kvCDBException carrying SQLite's own message. Two tests use a second connection on the same
 * file: one shows a lock held past the busy time-out becomes an error even for a recordset lookup,
 * the other that a writer waits out a reader. A last test checks that SecuredString gives its text
 * back through Reveal, Use, copies and moves, and that Wipe empties a string.
 */
#include "db/kvCDatabase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestBatchTable.h"
#include "db/SecuredString.h"
#include "db/kvCDBException.h"

namespace vendrix::test {
namespace {

using DatabaseTest = DbFixture;

// Expects `f` to throw kvCDBException whose text contains `needle`.
template <typename F>
void ExpectDbError(F f, const std::string& needle) {
    // When f returns normally a failure is recorded. An exception of another type is not caught
    // and propagates to gtest.
    try {
        f();
        ADD_FAILURE() << "no exception; expected \"" << needle << "\"";
    } catch (const kvCDBException& e) {
        EXPECT_NE(e.m_strError.find(needle), std::string::npos) << e.m_strError;
    }
}

TEST_F(DatabaseTest, DeleteHoldsStatementRunsOnSqlite) {
    AddRow("10001", "5.00");
    AddRow("00001", "6.00");
    // Only the row with sequence 10001 is held, so the statement below should touch exactly one
    // row.
    db_.ExecuteSQL("UPDATE BATCH SET IsHeld = 1, eAccount = 'ABCDEF123456' WHERE Sequence = '10001'", false);
    const int changed = db_.ExecuteSQL(
        "UPDATE BATCH SET BATCH.IsOpen = 0, BATCH.IsHeld = 0, BATCH.Status = 'D', BATCH.eAccount = 'CLEARED...' + "
        "RIGHT(BATCH.eAccount,4) , BATCH.PostDate = { ts '2024-03-05 00:00:00' } WHERE BATCH.IsHeld = 1",
        false);
    EXPECT_EQ(changed, 1);
    // "CLEARED..." plus the last four characters of "ABCDEF123456" gives "CLEARED...3456". The
    // status and both flags concatenate to "D00".
    EXPECT_EQ(Scalar("SELECT Status || IsOpen || IsHeld || ' ' || eAccount || ' ' || PostDate AS v FROM BATCH "
                     "WHERE Sequence = '10001'"),
              "D00 CLEARED...3456 2024-03-05 00:00:00");
    // The unheld row keeps status 'A' and eAccount 'XXXX'.
    EXPECT_EQ(Scalar("SELECT Status || eAccount AS v FROM BATCH WHERE Sequence = '00001'"), "AXXXX");
}

TEST_F(DatabaseTest, KeptColumnListsFollowSchemaChanges) {
    const auto names = [this](const char* table) {
        std::string joined;
        // Each name gets a trailing comma, so a table with no kept columns yields "".
        for (const kvColumnInfo& c : db_.GetColumns(table)) joined += c.name + ",";
        return joined;
    };
    EXPECT_EQ(names("EXTRA"), "");  // unknown: not kept
    db_.ExecuteSQL("CREATE TABLE EXTRA (Id INTEGER PRIMARY KEY, Name TEXT)", false);
    EXPECT_EQ(names("EXTRA"), "Id,Name,");
    EXPECT_EQ(db_.GetPrimaryKey("EXTRA"), std::vector<std::string>{"Id"});
    // Leading spaces and a lowercase keyword must still be recognised as a schema change.
    db_.ExecuteSQL("  alter TABLE EXTRA ADD COLUMN Note TEXT", false);
    EXPECT_EQ(names("EXTRA"), "Id,Name,Note,");
    // Drop and re-create in one script, so the kept list must be refreshed, not appended to.
    db_.ExecuteScript("DROP TABLE EXTRA; CREATE TABLE EXTRA (Code TEXT PRIMARY KEY);");
    EXPECT_EQ(names("EXTRA"), "Code,");
    EXPECT_EQ(db_.GetPrimaryKey("EXTRA"), std::vector<std::string>{"Code"});
}

TEST_F(DatabaseTest, FailuresSurfaceWithSqliteMessage) {
    ExpectDbError([&] { db_.ExecuteSQL("UPDATE NOPE SET x = 1", false); }, "no such table: NOPE");
    ExpectDbError([&] { db_.ExecuteSQL("INSERT INTO VERSION (Id, Name) VALUES (1, 'dup')", true); },
                  "UNIQUE constraint failed: VERSION.Id");
    // ExecuteSQL accepts a single statement, so a second one after the semicolon is refused.
    ExpectDbError([&] { db_.ExecuteSQL("SELECT 1; DELETE FROM BATCH", true); }, "one SQL statement");
    // Two placeholders but only one bound value.
    ExpectDbError([&] { db_.ExecuteSQL("UPDATE BATCH SET Memo = ? WHERE Id = ?", true, {kvVariant("x")}); },
                  "parameter");
    ExpectDbError([&] { db_.ExecuteScript("CREATE TABLE T1 (a); CREATE TABLE T1 (a);"); },
                  "table T1 already exists");

    kvCRecordset set(&db_);
    ExpectDbError([&] { set.OpenSQL("SELECT Nope FROM BATCH"); }, "no such column: Nope");

    kvCDatabase other;
    // The parent directory does not exist, so SQLite cannot create the file.
    ExpectDbError([&] { other.Open((dir_ / "no-dir" / "x.db").string()); }, "unable to open database file");
    EXPECT_FALSE(other.IsOpen());
    // On a closed database the call returns 0 without throwing.
    EXPECT_EQ(other.ExecuteSQL("DELETE FROM BATCH", false), 0);  // closed: nothing runs
}

TEST_F(DatabaseTest, LockedDatabaseIsAnErrorNotAnEmptyResult) {
    AddRow("00001", "1.00");
    kvCDatabase writer;
    ASSERT_TRUE(writer.Open(path_));
    // The exclusive transaction blocks both reads and writes from db_ until ROLLBACK.
    writer.ExecuteSQL("BEGIN EXCLUSIVE", true);
    // A lock held past the busy time-out fails the statement, and says so.
    db_.SetBusyTimeout(50);
    ExpectDbError([&] { db_.ExecuteSQL("UPDATE BATCH SET Memo = 'x'", false); }, "database is locked");
    kvCRecordset totals(&db_);
    ExpectDbError([&] { totals.OpenSQL("SELECT count(*) AS [Count] FROM BATCH"); }, "database is locked");
    // A lookup must not mistake the lock for "no such row".
    TestBatchSet set(&db_);
    set.m_strFilter = "Sequence = ?";
    set.m_FilterParams = {kvVariant("00001")};
    // A filtered Open must throw rather than report EOF, which would read as "no such row".
    ExpectDbError([&] { set.Open(); }, "database is locked");
    writer.ExecuteSQL("ROLLBACK", true);
    // The rollback leaves the one row added at the start.
    EXPECT_EQ(Scalar("SELECT count(*) AS v FROM BATCH"), "1");
}

TEST_F(DatabaseTest, WriterWaitsForAReaderInsteadOfFailing) {
    AddRow("00001", "1.00");
    // A reader in the middle of a read transaction holds a shared lock that blocks every commit.
    kvCDatabase reader;
    ASSERT_TRUE(reader.Open(path_));
    // Inside BEGIN, the open recordset keeps a shared lock until it is closed and the transaction
    // commits.
    reader.ExecuteSQL("BEGIN", true);
    kvCRecordset held(&reader);
    ASSERT_TRUE(held.OpenSQL("SELECT count(*) AS [Count] FROM BATCH"));
    // After 300 ms the thread releases the lock. The test relies on db_'s default time-out
    // outlasting that delay.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.Close();
        reader.ExecuteSQL("COMMIT", true);
    });
    // Default time-out: the write waits for the reader and then goes through.
    EXPECT_EQ(db_.ExecuteSQL("UPDATE BATCH SET Memo = 'x'", false), 1);
    release.join();
    EXPECT_EQ(Scalar("SELECT Memo AS v FROM BATCH"), "x");
}

TEST(SecuredStringTest, KeepsTextRecoverableOnlyThroughTheObject) {
    const std::string plain = "CORVANE_DB/Cardnet Voru_5_07_20-0001R.db with some length to it";
    SecuredString secured(plain);
    EXPECT_EQ(secured.Size(), plain.size());
    EXPECT_EQ(secured.Reveal(), plain);
    SecuredString copy = secured;
    SecuredString moved = std::move(copy);
    EXPECT_EQ(moved.Reveal(), plain);
    std::size_t seen = 0;
    secured.Use([&](std::string_view text) { seen = text == plain ? text.size() : 0; });
    EXPECT_EQ(seen, plain.size());
    EXPECT_TRUE(SecuredString("").Reveal().empty());
    // Whole blocks of eight and the bytes after them.
    for (std::size_t length = 1; length <= 25; ++length) {
        const std::string text = plain.substr(0, length);
        EXPECT_EQ(SecuredString(text).Reveal(), text) << length;
    }
    std::string wiped = "secret";
    SecuredString::Wipe(wiped);
    EXPECT_TRUE(wiped.empty());
}

}  // namespace
}  // namespace vendrix::test
