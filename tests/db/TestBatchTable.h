/*
 * Gives the database tests a schema, two recordset classes and a fixture. DbFixture::SetUp makes a
 * unique temporary directory, opens batch.db inside it and runs kTestSchema, so each test starts
 * with an empty BATCH table and a VERSION table holding the DB_STAMP row. TearDown closes the
 * database and only then deletes the directory. TestBatchSet and TestVersionSet bind their members
 * to columns in DoFieldExchange. AddRow inserts through TestBatchSet, and Scalar reads one value
 * back from raw SQL whose column is aliased v.
 */
#pragma once
// A cut-down BATCH table and its VERSION neighbour, with table classes bound the way the batch
// store binds its own, on a SQLite file in a fresh temporary directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "db/kvCDatabase.h"
#include "db/kvCRecordset.h"

namespace vendrix::test {

// IF NOT EXISTS and INSERT OR REPLACE let the script run again on the same file: it still leaves
// exactly one DB_STAMP row with Id 1 and does not fail.
inline const char* kTestSchema = R"sql(
CREATE TABLE IF NOT EXISTS BATCH (
  Id INTEGER PRIMARY KEY NOT NULL,
  IsOpen tinyint NOT NULL DEFAULT 1,
  IsHeld tinyint NOT NULL DEFAULT 0,
  Sequence varchar (50) NULL,
  Status varchar (50) NULL DEFAULT 'A',
  Account varchar (50) NULL,
  AuthCode varchar (50) NULL,
  Memo varchar (50) NULL,
  PurchaseAmount money NULL,
  GratuityAmount money NULL,
  TransDateTime datetime NULL,
  PostDate datetime NULL,
  eAccount varchar (50) NOT NULL DEFAULT 'XXXX');
CREATE TABLE IF NOT EXISTS VERSION (Id INTEGER PRIMARY KEY NOT NULL, Name VARCHAR (50), Release VARCHAR (20));
INSERT OR REPLACE INTO VERSION (Id, Name, Release) VALUES (1, 'DB_STAMP', '2.00');
)sql";

class TestBatchSet : public kvCRecordset {
public:
    explicit TestBatchSet(kvCDatabase* db, std::string connect = {}) : kvCRecordset(db), connect_(std::move(connect)) {
        // Thirteen, matching the thirteen RFX calls in DoFieldExchange; the count and the calls
        // have to change together.
        m_nFields = 13;
    }

    std::string m_Account, m_AuthCode, m_eAccount, m_GratuityAmount, m_Memo, m_PurchaseAmount, m_Sequence, m_Status;
    std::int32_t m_Id = 0;
    std::uint8_t m_IsHeld = 0, m_IsOpen = 0;
    // Both dates start at the time the set is constructed, not at zero.
    std::time_t m_PostDate = std::time(nullptr), m_TransDateTime = std::time(nullptr);

protected:
    // Returns the string given to the constructor, which is empty by default.
    std::string GetDefaultConnect() override { return connect_; }
    std::string GetDefaultSQL() override { return "[Batch]"; }
    void DoFieldExchange(kvFieldExchange* pFX) override {
        RFX_Text(pFX, "[Account]", m_Account);
        RFX_Text(pFX, "[AuthCode]", m_AuthCode);
        RFX_Text(pFX, "[GratuityAmount]", m_GratuityAmount);
        RFX_Long(pFX, "[Id]", m_Id);
        RFX_Byte(pFX, "[IsHeld]", m_IsHeld);
        RFX_Byte(pFX, "[IsOpen]", m_IsOpen);
        RFX_Text(pFX, "[Memo]", m_Memo);
        RFX_Date(pFX, "[PostDate]", m_PostDate);
        RFX_Text(pFX, "[PurchaseAmount]", m_PurchaseAmount);
        RFX_Text(pFX, "[Sequence]", m_Sequence);
        RFX_Text(pFX, "[Status]", m_Status);
        RFX_Date(pFX, "[TransDateTime]", m_TransDateTime);
        RFX_Text(pFX, "[eAccount]", m_eAccount);
    }

private:
    std::string connect_;
};

class TestVersionSet : public kvCRecordset {
public:
    explicit TestVersionSet(kvCDatabase* db) : kvCRecordset(db) { m_nFields = 3; }
    std::int32_t m_Id = 0;
    std::string m_Name, m_Release;

protected:
    std::string GetDefaultSQL() override { return "[VERSION]"; }
    void DoFieldExchange(kvFieldExchange* pFX) override {
        RFX_Long(pFX, "[Id]", m_Id);
        RFX_Text(pFX, "[Name]", m_Name);
        RFX_Text(pFX, "[Release]", m_Release);
    }
};

// Fresh directory with an opened database holding the schema above.
class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "vendrix-db-XXXXXX").string();
        // mkdtemp rewrites the six X's in the buffer and returns null on failure, so pattern names
        // a real directory only once this assert passes.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "batch.db").string();
        ASSERT_TRUE(db_.Open(path_, 8));
        db_.ExecuteScript(kTestSchema);
    }
    void TearDown() override {
        db_.Close();
        std::filesystem::remove_all(dir_);
    }

    // Inserts a row through the layer itself and returns its Id.
    std::int64_t AddRow(const std::string& sequence, const std::string& purchase, std::uint8_t isOpen = 1) {
        TestBatchSet set(&db_);
        // Narrows the open to rows with Id 0, so the set need not load the existing rows before
        // AddNew.
        set.m_strFilter = "Id = 0";
        EXPECT_TRUE(set.Open());
        set.AddNew();
        set.m_Sequence = sequence;
        set.m_PurchaseAmount = purchase;
        set.m_IsOpen = isOpen;
        // Masks the account down to the sequence's last four characters, e.g. sequence "00042"
        // gives "XXXXXXXXXXXX0042". The sequence needs at least four characters; a shorter one
        // makes size() - 4 wrap around, and substr then throws std::out_of_range.
        set.m_Account = "XXXXXXXXXXXX" + sequence.substr(sequence.size() - 4);
        EXPECT_TRUE(set.Update());
        // Reads the connection's last inserted key, so it must follow Update directly, with no
        // other insert in between.
        return db_.GetLastInsertKey();
    }

    std::string Scalar(const std::string& sql) {
        kvCRecordset set(&db_);
        EXPECT_TRUE(set.OpenSQL(sql));
        // A sentinel, so a test comparing a count or text sees "<no row>" rather than an empty
        // string when GetFieldValue supplies nothing.
        std::string value = "<no row>";
        set.GetFieldValue("v", value);
        return value;
    }

    std::filesystem::path dir_;
    std::string path_;
    kvCDatabase db_;
};

}  // namespace vendrix::test
