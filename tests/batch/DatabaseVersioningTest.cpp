/*
 * Tests for the batch database's file naming, creation and verification, stamp checks and scratch
 * writes. The fixture starts a server log in SetUp. Each test calls Create, which fills path_ and
 * leaves db_ closed, then reopens db_ on path_ to inspect it. TearDown closes db_ before stopping
 * the log, whether or not the test left db_ open.
 */
#include "batch/DatabaseVersioning.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "BatchTestSupport.h"
#include "batch/CDTBatchVersionSet.h"
#include "batch/EmbeddedScripts.h"
#include "db/kvCDatabase.h"
#include "db/kvCRecordset.h"

namespace vendrix::test {
namespace {

class VersioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() + "/logs");
        log_ = std::make_unique<ServerLog>(dir_.path() + "/logs", "KLT");
    }
    void TearDown() override {
        db_.Close();
        log_->Stop();
    }

    // Uses the real create and update scripts, label and add letter, with the temporary directory
    // as base; no log is passed here.
    bool Create(std::string& error) {
        return CreateOrVerifyDatabase(db_, path_, error, CreateScript(), UpdateScript(), kDatabaseLabel,
                                      kDatabaseAddLetter, dir_.path());
    }

    // Returns column v as text, so every query aliases its single result as v; "<no row>" is the
    // starting value read back when nothing fills it.
    std::string Scalar(const std::string& sql) {
        kvCRecordset set(&db_);
        EXPECT_TRUE(set.OpenSQL(sql));
        std::string value = "<no row>";
        set.GetFieldValue("v", value);
        return value;
    }

    TempDir dir_;
    std::unique_ptr<ServerLog> log_;
    kvCDatabase db_;
    std::string path_;
};

TEST_F(VersioningTest, FileIsNamedAfterLabelAndFileVersion) {
    EXPECT_EQ(DatabaseFileName("Cardnet Voru", "5.07.20-0001", true), "Cardnet Voru_5_07_20-0001R.db");
    EXPECT_EQ(DatabaseFileName("Cardnet Voru", "5.07.20-0001", false), "Cardnet Voru_5_07_20-0001.db");
    // An empty label or an empty version gives an empty name rather than a partial one.
    EXPECT_EQ(DatabaseFileName("", "5.07.20-0001", true), "");
    EXPECT_EQ(DatabaseFileName("Cardnet Voru", "", true), "");

    std::string error;
    ASSERT_TRUE(Create(error)) << error;
    // The file goes in CORVANE_DB under the base directory, and DatabasePath reports the same path
    // afterwards.
    EXPECT_EQ(path_, dir_.path() + "/CORVANE_DB/Cardnet Voru_5_07_20-0001R.db");
    EXPECT_TRUE(std::filesystem::is_regular_file(path_));
    EXPECT_EQ(DatabasePath(), path_);
    EXPECT_FALSE(db_.IsOpen());  // closed again; the database thread opens its own connection
}

// The file keeps a write-ahead log, so every later connection commits with one sync; a file
// made before (rollback journal) is switched when it is verified at start.
TEST_F(VersioningTest, FileUsesTheWriteAheadLog) {
    std::string error;
    ASSERT_TRUE(Create(error)) << error;
    db_.Open(path_, 8);
    EXPECT_EQ(Scalar("SELECT journal_mode AS v FROM pragma_journal_mode"), "wal");
    // Switches the file back to a rollback journal so the second Create has something to convert.
    db_.ExecuteSQL("PRAGMA journal_mode = DELETE", true);
    db_.Close();

    ASSERT_TRUE(Create(error)) << error;
    db_.Open(path_, 8);
    EXPECT_EQ(Scalar("SELECT journal_mode AS v FROM pragma_journal_mode"), "wal");
}

// The directory and the files hold card data: private under the usual umask of 022 too.
TEST_F(VersioningTest, DirectoryAndFilesArePrivateWhateverTheUmask) {
    // The umask stays at 022 through the insert, because the insert is what creates the -wal and
    // -shm files. It is restored before the ASSERT so a failed creation cannot leave the process
    // umask changed.
    const mode_t before = ::umask(022);
    std::string error;
    const bool created = Create(error);
    db_.Open(path_, 8);
    db_.ExecuteSQL("INSERT INTO BATCH (Sequence, PurchaseAmount) VALUES ('00001', '12.50')", true);
    ::umask(before);
    ASSERT_TRUE(created) << error;
    namespace fs = std::filesystem;
    // The mask drops the file-type bits, so the directory must be exactly 0700 and each file
    // exactly 0600.
    const auto mode = [](const std::string& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(dir_.path() + "/CORVANE_DB"), fs::perms::owner_all);
    for (const std::string& file : {path_, path_ + "-wal", path_ + "-shm"}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(file));
        EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_F(VersioningTest, RerunKeepsRowsAndResetsVersionRows) {
    std::string error;
    ASSERT_TRUE(Create(error)) << error;
    db_.Open(path_, 8);
    db_.ExecuteSQL("INSERT INTO BATCH (Sequence, PurchaseAmount) VALUES ('00001', '12.50')", true);
    db_.ExecuteSQL("UPDATE VERSION SET Release = '1.00' WHERE Name = 'DB_STAMP'", false);
    db_.ExecuteSQL("DROP TABLE SETTLEMENT", true);  // a file from before the table existed
    db_.Close();

    // The rerun must keep the BATCH row, put the VERSION rows back and recreate the dropped
    // SETTLEMENT table.
    ASSERT_TRUE(Create(error)) << error;
    db_.Open(path_, 8);
    // The amount written as '12.50' reads back as 12.5.
    EXPECT_EQ(Scalar("SELECT Sequence || ' ' || PurchaseAmount AS v FROM BATCH"), "00001 12.5");
    // The stamp set to 1.00 above is reset to 2.00 by the rerun.
    EXPECT_EQ(Scalar("SELECT Release AS v FROM VERSION WHERE Name = 'DB_STAMP'"), "2.00");
    // The update script runs after the create script.
    EXPECT_EQ(Scalar("SELECT Release AS v FROM VERSION WHERE Name = 'TERMINAL DATABASE'"), "5.00");
    // These counts pin the schema the two scripts produce: 4 VERSION rows, 2 idx_ indexes and 44
    // BATCH columns.
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM VERSION"), "4");
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "2");
    EXPECT_EQ(db_.GetColumns("BATCH").size(), 44u);
    for (const char* table : {"STORE_AND_FORWARD", "STORE_AND_FORWARD_DETAIL", "DECLINE", "SETTLEMENT"}) {
        EXPECT_EQ(Scalar(std::string("SELECT Count(*) AS v FROM sqlite_master WHERE name = '") + table + "'"), "1");
    }
}

TEST_F(VersioningTest, FailuresNameTheirCause) {
    std::string error;
    // Only the one directory level is created.
    const std::string missing = dir_.path() + "/missing";
    // The missing parent is not created, so the error names the CORVANE_DB path beneath it.
    EXPECT_FALSE(CreateOrVerifyDatabase(db_, path_, error, CreateScript(), UpdateScript(), kDatabaseLabel, true, missing));
    EXPECT_EQ(error, "Failed to create database directory: " + missing + "/CORVANE_DB");

    // A file where the directory should be is "already there"; opening the database then fails.
    std::ofstream(dir_.path() + "/CORVANE_DB") << "x";
    EXPECT_FALSE(Create(error));
    // The error text comes from opening the database, not from creating the directory.
    EXPECT_EQ(error, "unable to open database file");
    std::filesystem::remove(dir_.path() + "/CORVANE_DB");

    EXPECT_FALSE(CreateOrVerifyDatabase(db_, path_, error, "", UpdateScript(), kDatabaseLabel, true, dir_.path()));
    EXPECT_EQ(error, "Failed to locate the SQL create script resource.");

    EXPECT_FALSE(CreateOrVerifyDatabase(db_, path_, error, CreateScript(), UpdateScript(), "", true, dir_.path()));
    // An empty label fails and leaves the error text empty.
    EXPECT_EQ(error, "");

    // A broken create script fails with the database's own syntax error text.
    EXPECT_FALSE(CreateOrVerifyDatabase(db_, path_, error, "CREATE TABLE (", "", kDatabaseLabel, true, dir_.path()));
    EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
}

TEST(StampHundredthsTest, ReleaseTextsAsHundredths) {
    struct Case {
        const char* release;
        long long hundredths;
    } cases[] = {{"2.00", 200}, {"1.99", 199}, {"2", 200},     {" 2 . 5", 250}, {"2.005", 200},
                 {"-1.00", -100}, {"10.1", 1010}, {"", 0},     {"abc", 0}};
    for (const auto& c : cases) EXPECT_EQ(StampHundredths(c.release), c.hundredths) << c.release;
}

TEST_F(VersioningTest, StampDecidesCompatibility) {
    std::string error;
    ASSERT_TRUE(Create(error)) << error;
    db_.Open(path_, 8);
    EXPECT_TRUE(CheckDatabaseStamp(db_));
    struct Case {
        const char* release;
        bool compatible;
    } cases[] = {{"2.00", true}, {"1.99", false}, {"2", true}, {"3.10", true}, {"-2.00", false}};
    for (const auto& c : cases) {
        db_.ExecuteSQL("UPDATE VERSION SET Release = ? WHERE Name = 'DB_STAMP'", false, {kvVariant(c.release)});
        EXPECT_EQ(CheckDatabaseStamp(db_), c.compatible) << c.release;
    }
    db_.ExecuteSQL("DELETE FROM VERSION WHERE Name = 'DB_STAMP'", false);
    EXPECT_FALSE(CheckDatabaseStamp(db_));
}

TEST_F(VersioningTest, ScratchWriteLeavesNoRow) {
    std::string error;
    ASSERT_TRUE(Create(error)) << error;
    db_.Open(path_, 8);
    // Three runs in a row each succeed, leave no DB_SCRATCH row and clear the error.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ScratchWrite(db_, error, *log_)) << error;
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(Scalar("SELECT Count(*) AS v FROM VERSION WHERE Name = 'DB_SCRATCH'"), "0");
    // The original rows keep ids 1 to 4 in order, so the scratch writes disturbed none of them.
    EXPECT_EQ(Scalar("SELECT group_concat(Id || Name, ',') AS v FROM VERSION"),
              "1DB_STAMP,2Vendrix ML/XML Version VT,3VNDX Administrator Version,4TERMINAL DATABASE");

    // A lost table is a database error with the scratch-write text.
    db_.ExecuteSQL("DROP TABLE VERSION", true);
    // With VERSION dropped, the failure text starts with the ScratchWrite prefix and carries the
    // database's "no such table" message.
    EXPECT_FALSE(ScratchWrite(db_, error, *log_));
    EXPECT_EQ(error.rfind("Database Error During ScratchWrite [", 0), 0u) << error;
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;
}

}  // namespace
}  // namespace vendrix::test
