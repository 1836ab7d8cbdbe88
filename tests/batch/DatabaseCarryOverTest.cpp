#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "BatchTestSupport.h"
#include "batch/DatabaseCarryOver.h"

namespace vendrix::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCurrent = "5.07.20-0001";

TEST(DatabaseCarryOverTest, VersionsComeFromOurFileNamesOnly) {
    using V = std::vector<std::uint32_t>;
    EXPECT_EQ(VersionNumbers("5.07.20-0001"), (V{5, 7, 20, 1}));
    EXPECT_EQ(VersionNumbers("5_07_9"), (V{5, 7, 9}));
    EXPECT_EQ(VersionNumbers("5..07"), V{});
    EXPECT_EQ(VersionNumbers("5.07b"), V{});
    EXPECT_EQ(VersionNumbers("9999999999"), V{});

    EXPECT_EQ(FileNameVersion("Cardnet Voru_5_07_19-0001R.db", "Cardnet Voru", true), (V{5, 7, 19, 1}));
    EXPECT_EQ(FileNameVersion("Cardnet Voru_5_07_19-0001.db", "Cardnet Voru", false), (V{5, 7, 19, 1}));
    for (const char* name :
         {"Cardnet Voru_5_07_19-0001R.db-wal", "Cardnet Voru_5_07_19-0001.db", "Other_5_07_19-0001R.db",
          "Cardnet Voru_R.db", "Cardnet Voru_5.07.19R.db", "notes.txt"}) {
        EXPECT_FALSE(FileNameVersion(name, "Cardnet Voru", true)) << name;
    }
}

// What an earlier version's file holds.
enum class Holds { Nothing, ClosedBatch, OpenSale, JournalEntry, NotADatabase };

class CarryOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() + "/CORVANE_DB");
        fs::create_directories(dir_.path() + "/logs");
        log_ = std::make_unique<ServerLog>(dir_.path() + "/logs", "KLT");
    }
    void TearDown() override { log_->Stop(); }

    std::string FileOf(const std::string& version) const {
        return dir_.path() + "/CORVANE_DB/" + DatabaseFileName(kDatabaseLabel, version, kDatabaseAddLetter);
    }

    // A file as that version's server leaves it after a clean stop; an open or closed row
    // carries the version as its Sequence, so the copy shows where it came from.
    void MakeEarlier(const std::string& version, Holds holds) {
        const std::string path = FileOf(version);
        if (holds == Holds::NotADatabase) {
            std::ofstream(path) << std::string(4096, 'x');
            return;
        }
        kvCDatabase db;
        db.Open(path, 8);
        UseWriteAheadLog(db);
        db.ExecuteScript(std::string(CreateScript()) + "\r\n" + UpdateScript());
        if (holds == Holds::OpenSale || holds == Holds::ClosedBatch) {
            db.ExecuteSQL("INSERT INTO BATCH (IsOpen, Sequence, PurchaseAmount) VALUES (?, ?, '1.00')", true,
                          {kvVariant(holds == Holds::OpenSale ? 1 : 0), kvVariant(version)});
        }
        if (holds == Holds::JournalEntry) {
            db.ExecuteSQL(
                "INSERT INTO REVERSAL_JOURNAL (Kind, TranCodeId, FreeText, eRequest) VALUES ('R', 1, ?, 'x')",
                true, {kvVariant(version)});
        }
        db.Close();
    }

    std::string Scalar(const std::string& path, const std::string& sql) {
        kvCDatabase db;
        db.Open(path, 8);
        kvCRecordset set(&db);
        EXPECT_TRUE(set.OpenSQL(sql));
        std::string value = "<no row>";
        set.GetFieldValue("v", value);
        set.Close();
        db.Close();
        return value;
    }

    std::string LogText() {
        log_->Flush();
        return ReadText(log_->MainFileName());
    }

    TempDir dir_;
    std::unique_ptr<ServerLog> log_;
};

// The current version's first start, with earlier files in the database directory: the new file
// starts as a copy of the newest readable one when that holds work, or empty; the earlier files
// stay as they were.
TEST_F(CarryOverTest, FirstStartCopiesTheNewestEarlierFileWhenItHoldsWork) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Holds>> earlier;
        bool currentExists;
        std::string carriedFrom;  // version; empty: a fresh file
        std::string open;         // the new file's open rows' Sequences
        std::string journal;      // the new file's journal FreeTexts
        std::string logged;       // besides the carry-over line
    };
    const Case cases[] = {
        {"no earlier file", {}, false, "", "", "", ""},
        {"earlier file empty or closed", {{"5.07.18-0001", Holds::Nothing}, {"5.07.19-0001", Holds::ClosedBatch}},
         false, "", "", "", ""},
        // Versions compare as numbers (19 is newer than 9), and a later version is never taken.
        {"two earlier files with work",
         {{"5.07.19-0001", Holds::OpenSale}, {"5.07.9-0001", Holds::OpenSale}, {"5.08.0-0001", Holds::OpenSale}},
         false, "5.07.19-0001", "5.07.19-0001", "",
         "\"" + FileOf("5.07.9-0001") + "\" holds 1 open items and 0 reversal journal entries; \"" +
             FileOf("5.07.19-0001") + "\" supersedes it"},
        {"a journal entry is work", {{"5.07.19-0001", Holds::JournalEntry}}, false, "5.07.19-0001", "",
         "5.07.19-0001", ""},
        // The later version took that work over (or left it) at its own first start.
        {"a later file without work supersedes",
         {{"5.07.19-0001", Holds::ClosedBatch}, {"5.07.18-0001", Holds::OpenSale}}, false, "", "", "",
         "\"" + FileOf("5.07.18-0001") + "\" holds 1 open items"},
        {"not a database is passed over", {{"5.07.19-0002", Holds::NotADatabase}, {"5.07.19-0001", Holds::OpenSale}},
         false, "5.07.19-0001", "5.07.19-0001", "",
         "\"" + FileOf("5.07.19-0002") + "\" passed over: file is not a database"},
        {"this version's file is kept", {{"5.07.19-0001", Holds::OpenSale}}, true, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir_.path() + "/CORVANE_DB")) fs::remove(entry.path());
        for (const auto& [version, holds] : c.earlier) MakeEarlier(version, holds);
        if (c.currentExists) MakeEarlier(kCurrent, Holds::Nothing);
        std::map<std::string, std::string> before;
        for (const auto& entry : fs::directory_iterator(dir_.path() + "/CORVANE_DB")) {
            before[entry.path().string()] = ReadText(entry.path().string());
        }
        // The modification times contradict the versions: the lower the third number, the
        // later the file was written.
        for (const auto& [version, holds] : c.earlier) {
            fs::last_write_time(FileOf(version), fs::file_time_type::clock::now() -
                                                     std::chrono::hours(VersionNumbers(version)[2]));
        }
        const std::string logBefore = LogText();

        kvCDatabase db;
        std::string path;
        std::string error;
        ASSERT_TRUE(CreateOrVerifyDatabase(db, path, error, CreateScript(), UpdateScript(), kDatabaseLabel,
                                           kDatabaseAddLetter, dir_.path(), kCurrent, log_.get()))
            << error;
        ASSERT_EQ(path, FileOf(kCurrent));

        EXPECT_EQ(Scalar(path, "SELECT ifnull(group_concat(Sequence), '') AS v FROM BATCH WHERE IsOpen = 1"),
                  c.open);
        EXPECT_EQ(Scalar(path, "SELECT ifnull(group_concat(FreeText), '') AS v FROM REVERSAL_JOURNAL"),
                  c.journal);
        // Brought up to date like any file: the VERSION rows are this version's.
        EXPECT_EQ(Scalar(path, "SELECT Release AS v FROM VERSION WHERE Name = 'TERMINAL DATABASE'"), "5.00");
        const std::string log = LogText().substr(logBefore.size());
        if (c.carriedFrom.empty()) {
            EXPECT_EQ(log.find("carried over from"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Batch database carried over from \"" + FileOf(c.carriedFrom) + "\""),
                      std::string::npos)
                << log;
        }
        for (const auto& [file, bytes] : before) {
            if (file == path) continue;
            EXPECT_EQ(ReadText(file), bytes) << file;
            EXPECT_FALSE(fs::exists(file + "-wal")) << file;
            EXPECT_FALSE(fs::exists(file + "-shm")) << file;
        }
        EXPECT_FALSE(fs::exists(path + ".carry"));
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

// Starting empty would strand the earlier file's work: a copy that cannot be made fails the start.
TEST_F(CarryOverTest, CopyThatCannotBeMadeFailsTheStart) {
    MakeEarlier("5.07.19-0001", Holds::JournalEntry);
    fs::create_directories(FileOf(kCurrent) + ".carry/in the way");

    kvCDatabase db;
    std::string path;
    std::string error;
    EXPECT_FALSE(CreateOrVerifyDatabase(db, path, error, CreateScript(), UpdateScript(), kDatabaseLabel,
                                        kDatabaseAddLetter, dir_.path(), kCurrent, log_.get()));
    EXPECT_EQ(error.rfind("Failed to carry over the batch database \"" + FileOf("5.07.19-0001") + "\": ", 0), 0u)
        << error;
    EXPECT_FALSE(fs::exists(FileOf(kCurrent)));
}

// A process that died left its last commits in the write-ahead log only; the copy has them and
// the earlier file and its log stay as they were.
TEST_F(CarryOverTest, CopyIncludesCommitsStillInTheWriteAheadLog) {
    const std::string earlier = FileOf("5.07.19-0001");
    MakeEarlier("5.07.19-0001", Holds::Nothing);
    kvCDatabase writer;
    writer.Open(earlier, 8);
    writer.ExecuteSQL("PRAGMA wal_autocheckpoint = 0", true);
    writer.ExecuteSQL("INSERT INTO BATCH (IsOpen, Sequence) VALUES (1, '00007')", true);
    // A copy of the file and its log as the crash leaves them.
    const std::string crashed = FileOf("5.07.18-0001");
    fs::copy_file(earlier, crashed);
    fs::copy_file(earlier + "-wal", crashed + "-wal");
    writer.Close();
    fs::remove(earlier);
    const std::string bytes = ReadText(crashed);
    const std::string logBytes = ReadText(crashed + "-wal");
    ASSERT_NE(logBytes.size(), 0u);

    kvCDatabase db;
    std::string path;
    std::string error;
    ASSERT_TRUE(CreateOrVerifyDatabase(db, path, error, CreateScript(), UpdateScript(), kDatabaseLabel,
                                       kDatabaseAddLetter, dir_.path(), kCurrent, log_.get()))
        << error;
    EXPECT_EQ(Scalar(path, "SELECT group_concat(Sequence) AS v FROM BATCH WHERE IsOpen = 1"), "00007");
    EXPECT_EQ(ReadText(crashed), bytes);
    EXPECT_EQ(ReadText(crashed + "-wal"), logBytes);
}

}  // namespace
}  // namespace vendrix::test
