/*
 * Checks the batch database's backup and restore functions on real SQLite files in a temporary
 * directory. MakeFile builds a batch file in write-ahead mode from the create and update scripts
 * plus case SQL, and read-only helpers report its rows, counts and BatchFileState. Restore cases
 * pair a current file with a copy and check the result kind, the file left in place, the
 * .before-restore file, permissions and leftover side files. Backup runs while another thread
 * commits into the source, and BatchIsEarlier is checked alone on the wrapping batch-number cycle.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "BatchTestSupport.h"
#include "batch/DatabaseBackup.h"
#include "db/kvSQLiteReadOnlyFile.h"

namespace vendrix::test {
namespace {

namespace fs = std::filesystem;

// Batch 5 open with two sales.
const char* const kBatch5Open = "INSERT INTO BATCH (Id, IsOpen, BatchNo, Sequence) VALUES (1, 1, '005', '0001'), (2, 1, '005', '0002');";
// Batch 5 closed and settled, batch 6 open.
const char* const kBatch6Open =
    "INSERT INTO BATCH (Id, IsOpen, BatchNo, Sequence, Status) VALUES (1, 0, '005', '0001', 'X'), "
    "(2, 0, '005', '0002', 'X'), (3, 1, '006', '0001', 'A');";

class DatabaseBackupTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_.File(name); }

    // A batch file as the server leaves it after a clean stop, holding `sql`.
    void MakeFile(const std::string& path, const std::string& sql) {
        kvCDatabase db;
        db.Open(path, 8);
        UseWriteAheadLog(db);
        // The two scripts are joined by a CRLF and run as one; case SQL, if any, follows.
        db.ExecuteScript(std::string(CreateScript()) + "\r\n" + UpdateScript());
        if (!sql.empty()) db.ExecuteScript(sql);
        db.Close();
    }

    std::int64_t Count(const std::string& path, const std::string& sql) {
        kvSQLiteReadOnlyFile file;
        std::string error;
        // Starts at -1, so a file that cannot be opened or queried reads as -1 besides the failed
        // expectation.
        std::int64_t value = -1;
        EXPECT_TRUE(file.Open(path, error) && file.QueryInteger(sql, value, error)) << error;
        return value;
    }

    // The BATCH rows as "Id:IsOpen" in order.
    std::string Rows(const std::string& path) {
        // coalesce gives an empty string for an empty table; two open rows read as "1:1 2:1".
        kvSQLiteReadOnlyFile file;
        std::string error, value;
        EXPECT_TRUE(file.Open(path, error) &&
                    file.QueryText("SELECT coalesce(group_concat(Id || ':' || IsOpen, ' '), '') FROM "
                                   "(SELECT Id, IsOpen FROM BATCH ORDER BY Id)",
                                   value, error))
            << error;
        return value;
    }

    BatchFileState StateOf(const std::string& path) {
        kvSQLiteReadOnlyFile file;
        BatchFileState state;
        std::string error;
        EXPECT_TRUE(file.Open(path, error) && ReadBatchFileState(file, state, error)) << error;
        return state;
    }

    TempDir dir_;
};

// Numbers wrap from 999 to 1. A copy is earlier when it lies 1 to 499 steps behind the current
// number: 999 is one behind 1, 998 three behind 2, 1 is 499 behind 500. At 500 steps, 1 against
// 501 or 500 against 1, and for equal numbers it is not.
TEST(BatchNumberOrderTest, EarlierWithinHalfTheCycleBehind) {
    struct Case {
        int copy, current;
        bool earlier;
    };
    const Case cases[] = {{4, 5, true}, {5, 5, false}, {6, 5, false}, {999, 1, true},  {1, 999, false},
                          {998, 2, true}, {1, 500, true}, {1, 501, false}, {500, 1, false}};
    for (const Case& c : cases) EXPECT_EQ(BatchIsEarlier(c.copy, c.current), c.earlier) << c.copy << " " << c.current;
}

// The batch number a file stands at, read as the batch writer reads it at its start.
TEST_F(DatabaseBackupTest, StateFollowsTheBatchWritersRule) {
    struct Case {
        const char* name;
        std::string sql;
        int batch;
        bool accepted;
    };
    // No rows give 1; open rows give their batch; closed rows alone give the next, 003 giving 4
    // and 999 giving 1; a held open row is passed over; accepted settlement rows set
    // settlementAccepted.
    const Case cases[] = {
        {"empty file", "", 1, false},
        {"open batch", kBatch5Open, 5, false},
        {"closed batch and an open one", kBatch6Open, 6, false},
        {"only closed rows: the next batch", "INSERT INTO BATCH (IsOpen, BatchNo) VALUES (0, '003');", 4, false},
        {"999 is followed by 1", "INSERT INTO BATCH (IsOpen, BatchNo) VALUES (0, '999');", 1, false},
        {"held rows do not count",
         "INSERT INTO BATCH (IsOpen, BatchNo) VALUES (0, '003'); INSERT INTO BATCH (IsOpen, IsHeld, BatchNo) "
         "VALUES (1, 1, '007');",
         4, false},
        {"a settlement in progress keeps its number",
         std::string(kBatch5Open) + "INSERT INTO SETTLEMENT (Id, BatchNo, Accepted) VALUES (1, '005', 1), (2, '005', 1);",
         5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path(std::string(c.name) + ".db");
        MakeFile(path, c.sql);
        const BatchFileState state = StateOf(path);
        EXPECT_EQ(state.batchNumber, c.batch);
        EXPECT_EQ(state.settlementAccepted, c.accepted);
    }
}

// A copy goes back only when nothing the current file has settled or closed would be open again.
TEST_F(DatabaseBackupTest, RestoreRefusesWhatWouldBeSettledTwice) {
    using Kind = RestoreResult::Kind;
    struct Case {
        const char* name;
        std::string current;  // empty: no current file
        std::string copy;
        Kind kind;
    };
    const std::string notADatabase = "<not a database>", damaged = "<damaged>";
    // Restored for the same batch, a newer one or no current file; CopyOlder for an earlier batch
    // or for reopening what the current file closed in the same batch, a deleted hold or a batch
    // with an accepted settlement; unreadable files and another DB_STAMP release are refused by
    // kind.
    const Case cases[] = {
        {"the same batch", kBatch5Open, kBatch5Open, Kind::Restored},
        {"a newer batch", kBatch5Open, kBatch6Open, Kind::Restored},
        {"no current file", "", kBatch5Open, Kind::Restored},
        {"an older batch", kBatch6Open, kBatch5Open, Kind::CopyOlder},
        {"a deleted hold open again",
         std::string(kBatch5Open) + "INSERT INTO BATCH (Id, IsOpen, IsHeld, BatchNo, Status) VALUES (3, 0, 0, '005', 'D');",
         std::string(kBatch5Open) + "INSERT INTO BATCH (Id, IsOpen, IsHeld, BatchNo) VALUES (3, 1, 1, '005');",
         Kind::CopyOlder},
        {"a settlement the host accepted",
         std::string(kBatch5Open) + "INSERT INTO SETTLEMENT (Id, BatchNo, Accepted) VALUES (1, '005', 1), (2, '005', 1);",
         kBatch5Open, Kind::CopyOlder},
        {"not a database", kBatch5Open, notADatabase, Kind::CopyUnusable},
        {"a damaged copy", kBatch5Open, damaged, Kind::CopyUnusable},
        {"an incompatible stamp", kBatch5Open,
         std::string(kBatch5Open) + "UPDATE VERSION SET Release = '1.00' WHERE Name = 'DB_STAMP';",
         Kind::CopyIncompatible},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Numbered names keep each case's files apart in the one directory.
        const std::string target = Path("current" + std::to_string(++n) + ".db");
        const std::string copy = Path("copy" + std::to_string(n) + ".db");
        if (!c.current.empty()) MakeFile(target, c.current);
        if (c.copy == notADatabase) {
            // 4096 x bytes make a file that is no SQLite database at all.
            std::ofstream(copy) << std::string(4096, 'x');
        } else if (c.copy == damaged) {
            // Rows over many pages, then one page in the middle overwritten.
            MakeFile(copy, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                           "INSERT INTO BATCH (IsOpen, BatchNo, Memo) SELECT 1, '005', printf('%040d', i) FROM n;");
            std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(fs::file_size(copy) / 2));
            file << std::string(512, '\xff');
        } else {
            MakeFile(copy, c.copy);
        }
        // Taken first so the current file can be compared afterwards, whether kept in place or set
        // aside.
        const std::string before = c.current.empty() ? "" : Rows(target);

        const RestoreResult result = RestoreBatchDatabase(copy, target);
        EXPECT_EQ(result.kind, c.kind) << result.text;
        if (c.kind == Kind::Restored) {
            EXPECT_EQ(Rows(target), Rows(copy));
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // The restored file is readable and writable by its owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            if (!c.current.empty()) {
                // The replaced file is kept beside the target as .before-restore with its old
                // rows.
                EXPECT_EQ(Rows(target + ".before-restore"), before);
            }
        } else {
            if (!c.current.empty()) {
                EXPECT_EQ(Rows(target), before) << "the current file must stay as it was";
            }
        }
        // No temporary .restore file is left in any case.
        EXPECT_FALSE(fs::exists(target + ".restore"));
    }
}

// A server that died leaves committed work in the write-ahead log beside the file. That work is
// part of the current batch (here: the close of batch 5), and the log must not outlive the file
// it belongs to: laid over the copy it would corrupt it.
TEST_F(DatabaseBackupTest, RestoreCountsAndRemovesTheLogOfACrashedServer) {
    const std::string target = Path("current.db");
    {
        const std::string live = Path("live.db");
        MakeFile(live, kBatch5Open);
        kvCDatabase db;
        db.Open(live, 8);
        UseWriteAheadLog(db);
        // The close of batch 5 and the first 006 row are committed through this still open
        // connection, which must leave a -wal file beside the database.
        db.ExecuteSQL("UPDATE BATCH SET IsOpen = 0, Status = 'X'", true);
        db.ExecuteSQL("INSERT INTO BATCH (Id, IsOpen, BatchNo, Sequence) VALUES (3, 1, '006', '0001')", true);
        ASSERT_TRUE(fs::exists(live + "-wal"));
        // Copying the file and its log before the connection closes gives the target as a crashed
        // server leaves it.
        for (const char* suffix : {"", "-wal"}) fs::copy_file(live + suffix, target + suffix);
        db.Close();
    }
    const std::string older = Path("older.db"), newer = Path("newer.db");
    MakeFile(older, kBatch5Open);
    MakeFile(newer, std::string(kBatch6Open) + "INSERT INTO BATCH (Id, IsOpen, BatchNo, Sequence) VALUES (4, 1, '006', '0002');");

    // The logged batch 6 counts, so batch 5 is older and refused.
    EXPECT_EQ(RestoreBatchDatabase(older, target).kind, RestoreResult::Kind::CopyOlder);
    const RestoreResult result = RestoreBatchDatabase(newer, target);
    ASSERT_EQ(result.kind, RestoreResult::Kind::Restored) << result.text;
    // No log or index file stays beside the target to be read with the copy.
    EXPECT_FALSE(fs::exists(target + "-wal"));
    EXPECT_FALSE(fs::exists(target + "-shm"));
    EXPECT_EQ(Count(target, "SELECT count(*) FROM BATCH WHERE IsOpen = 1"), 2);
    // The file set aside still shows batch 5's two rows closed, so the logged work is kept with
    // it.
    EXPECT_EQ(Count(target + ".before-restore", "SELECT count(*) FROM BATCH WHERE IsOpen = 0"), 2);
}

// A file some connection still has open (a server not stopped, a tool) is left alone, its log
// and index included.
TEST_F(DatabaseBackupTest, RestoreLeavesAFileInUseAlone) {
    const std::string target = Path("current.db"), copy = Path("copy.db");
    MakeFile(target, kBatch5Open);
    MakeFile(copy, kBatch6Open);
    kvCDatabase db;
    db.Open(target, 8);
    UseWriteAheadLog(db);
    db.ExecuteSQL("INSERT INTO BATCH (Id, IsOpen, BatchNo, Sequence) VALUES (3, 1, '005', '0003')", true);

    const RestoreResult result = RestoreBatchDatabase(copy, target);
    // The open target is reported CurrentUnusable and its side files stay.
    EXPECT_EQ(result.kind, RestoreResult::Kind::CurrentUnusable) << result.text;
    EXPECT_TRUE(fs::exists(target + "-wal"));
    EXPECT_TRUE(fs::exists(target + "-shm"));
    // The open connection keeps working after the refused restore, and all four rows are there.
    db.ExecuteSQL("INSERT INTO BATCH (Id, IsOpen, BatchNo, Sequence) VALUES (4, 1, '005', '0004')", true);
    db.Close();
    EXPECT_EQ(Rows(target), "1:1 2:1 3:1 4:1");
}

// A backup taken while a writer commits rows holds every row committed before it began, passes
// the integrity check, is private, and replaces an earlier copy of the same name.
TEST_F(DatabaseBackupTest, BackupWhileWritingHoldsEveryCommittedRow) {
    const std::string source = Path("live.db"), file = Path("backup.db");
    MakeFile(source, "");
    std::ofstream(file) << "an earlier copy";
    std::atomic<int> committed{0};
    std::atomic<bool> stop{false};
    // Commits one row per statement on its own write-ahead connection until told to stop.
    std::thread writer([&] {
        kvCDatabase db;
        db.Open(source, 8);
        UseWriteAheadLog(db);
        while (!stop.load()) {
            db.ExecuteSQL("INSERT INTO BATCH (IsOpen, BatchNo, PurchaseAmount) VALUES (1, '001', '1.00')", true);
            ++committed;
        }
        db.Close();
    });
    while (committed.load() < 200) std::this_thread::yield();
    const int before = committed.load();
    BatchFileState state;
    std::string error;
    const bool ok = BackupBatchDatabase(source, file, state, error);
    stop = true;
    writer.join();
    ASSERT_TRUE(ok) << error;

    // openRows describes the copy itself: it equals the backup's row count, which may exceed
    // before because the writer kept committing.
    EXPECT_GE(state.openRows, before);
    EXPECT_EQ(Count(file, "SELECT count(*) FROM BATCH"), state.openRows);
    kvSQLiteReadOnlyFile copy;
    ASSERT_TRUE(copy.Open(file, error)) << error;
    EXPECT_TRUE(copy.IntegrityCheck(error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file + ".partial"));

    // With no server the file is copied as it lies.
    ASSERT_TRUE(BackupBatchDatabase(source, Path("quiet.db"), state, error)) << error;
    // With the writer thread joined, the copy holds every committed row and no -wal is left beside
    // the source.
    EXPECT_EQ(state.openRows, committed.load());
    EXPECT_FALSE(fs::exists(source + "-wal"));
}

}  // namespace
}  // namespace vendrix::test
