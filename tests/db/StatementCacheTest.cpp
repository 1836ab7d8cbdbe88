#include "db/kvSQLiteStatementCache.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TestBatchTable.h"
#include "db/kvCDBException.h"
#include "db/kvCDatabase.h"

namespace vendrix::test {
namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

kvSQLiteStatementCache::StatementPtr Prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr), SQLITE_OK);
    return kvSQLiteStatementCache::StatementPtr(statement);
}

// The cache hands a statement back only for exactly its text, reset, and keeps a bounded number.
TEST(StatementCacheTest, GivesBackOnlyTheSameTextAndKeepsABoundedNumber) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    auto cache = std::make_unique<kvSQLiteStatementCache>();

    const std::string a = "SELECT ?1 + 1";
    const std::string b = "SELECT ?1 + 2";  // same length, other text
    {
        kvSQLiteStatementCache::StatementPtr given = Prepare(db.get(), a);
        sqlite3_stmt* const first = given.get();
        sqlite3_bind_int(first, 1, 40);
        ASSERT_EQ(sqlite3_step(first), SQLITE_ROW);  // left mid-way
        cache->Give(kvSQLiteStatementCache::KeyOf(a), std::move(given));

        EXPECT_EQ(cache->Take(b), nullptr);
        EXPECT_EQ(cache->Take(a + " "), nullptr);
        const kvSQLiteStatementCache::StatementPtr again = cache->Take(a);
        ASSERT_EQ(again.get(), first);
        EXPECT_EQ(cache->Take(a), nullptr);  // taken: no longer idle
        // Reset with its bindings cleared: runs from the start, the parameter NULL.
        ASSERT_EQ(sqlite3_step(again.get()), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_type(again.get(), 0), SQLITE_NULL);
    }

    for (std::size_t i = 0; i < kvSQLiteStatementCache::kMaxIdle + 3; ++i) {
        const std::string sql = "SELECT " + std::to_string(i);
        cache->Give(kvSQLiteStatementCache::KeyOf(sql), Prepare(db.get(), sql));
    }
    EXPECT_EQ(cache->IdleCount(), kvSQLiteStatementCache::kMaxIdle);
    EXPECT_EQ(cache->Take("SELECT 0"), nullptr);  // the least recently given went first
    kvSQLiteStatementCache::StatementPtr newest =
        cache->Take("SELECT " + std::to_string(kvSQLiteStatementCache::kMaxIdle + 2));
    EXPECT_NE(newest, nullptr);
    newest.reset();
    cache.reset();  // finalizes the rest before the handle closes
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

using ReusedStatementTest = DbFixture;

// Statements run again from the connection's cache behave as freshly prepared ones: new values
// bound, a recordset left half-read starts over, a schema change is seen, and a refused text is
// refused every time.
TEST_F(ReusedStatementTest, RunAgainLikeFreshlyPreparedOnes) {
    for (int i = 1; i <= 3; ++i) {
        db_.ExecuteSQL("INSERT INTO VERSION (Id, Name, Release) VALUES (?, ?, ?)", true,
                       {kvVariant(std::int64_t{100 + i}), kvVariant("N" + std::to_string(i)), kvVariant("1.00")});
    }
    EXPECT_EQ(Scalar("SELECT group_concat(Name, ',') AS v FROM VERSION WHERE Id > 100"), "N1,N2,N3");
    {
        kvCRecordset half(&db_);
        ASSERT_TRUE(half.OpenSQL("SELECT Name FROM VERSION WHERE Id > ? ORDER BY Id", {kvVariant(std::int64_t{100})}));
        half.MoveNext();  // abandoned on the second row
    }
    kvCRecordset full(&db_);
    ASSERT_TRUE(full.OpenSQL("SELECT Name FROM VERSION WHERE Id > ? ORDER BY Id", {kvVariant(std::int64_t{101})}));
    std::string name;
    ASSERT_TRUE(full.GetFieldValue("Name", name));
    EXPECT_EQ(name, "N2");
    full.Close();

    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM pragma_table_info('VERSION')"), "3");
    db_.ExecuteSQL("ALTER TABLE VERSION ADD COLUMN Extra TEXT", false);
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM pragma_table_info('VERSION')"), "4");

    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(db_.ExecuteSQL("SELECT 1; DELETE FROM VERSION", true), kvCDBException);
    }
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM VERSION WHERE Id > 100"), "3");

    // A recordset still open when the database closes does not outlive it badly.
    auto late = std::make_unique<kvCRecordset>(&db_);
    ASSERT_TRUE(late->OpenSQL("SELECT Name FROM VERSION"));
    db_.Close();
    late.reset();
}

}  // namespace
}  // namespace vendrix::test
