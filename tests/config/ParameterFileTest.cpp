/*
 * Tests how the parameter file loads a record into a store and saves a serialized record. The
 * tests cover each load status (Missing, Loaded, Replaced, Unreadable), the file's mode and
 * contents after a save, the 500-character limit and failure in a missing directory. Each test
 * works in its own scratch directory.
 */
#include "config/ParameterFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace vendrix {
namespace {

using testing_support::ReadAll;
using testing_support::ScratchDir;
using testing_support::WriteAll;

// The defaults' serialized record, which is also what a replaced file holds.
const std::string kDefaultRecord = ParameterStore::Defaults().Serialize();

TEST(ParameterFile, MissingFileMeansDefaultsAndIsNotCreated) {
    ScratchDir dir;
    ParameterFile file(dir.File("vendrix.params"));
    ParameterStore store;
    std::string error;
    EXPECT_EQ(file.Load(store, error), ParameterFile::LoadStatus::Missing);
    EXPECT_TRUE(store.Equals(ParameterStore::Defaults()));
    // Loading a missing file only fills the defaults; it writes nothing.
    EXPECT_FALSE(std::filesystem::exists(file.Path()));
}

TEST(ParameterFile, SaveIsPrivateAndLoadsBack) {
    ScratchDir dir;
    ParameterFile file(dir.File("vendrix.params"));
    ParameterStore store = ParameterStore::Defaults();
    ASSERT_TRUE(store.SetValue(kMerchantId, "ABC123456789"));
    ASSERT_TRUE(store.SetValue(kPassword, "pw"));
    int code = -1;
    std::string error;
    ASSERT_TRUE(file.Save(store.Serialize(), code, error)) << error;
    EXPECT_EQ(code, 0);
    // The file holds the record followed by one newline.
    EXPECT_EQ(ReadAll(file.Path()), store.Serialize() + "\n");

    struct stat st {};
    ASSERT_EQ(::stat(file.Path().c_str(), &st), 0);
    // Only the owner can read and write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the record: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);

    ParameterStore loaded;
    EXPECT_EQ(file.Load(loaded, error), ParameterFile::LoadStatus::Loaded);
    EXPECT_TRUE(loaded.Equals(store));
}

TEST(ParameterFile, UnparsableRecordIsReplacedByTheDefaults) {
    // An empty record, a bare newline and another version all fail to parse; the file is rewritten
    // with the defaults and no error is reported.
    for (const std::string bad : {"", "\n", "4;19;ABC123456789;"}) {
        ScratchDir dir;
        ParameterFile file(dir.File("vendrix.params"));
        WriteAll(file.Path(), bad);
        ParameterStore store;
        std::string error;
        EXPECT_EQ(file.Load(store, error), ParameterFile::LoadStatus::Replaced);
        EXPECT_EQ(error, "");
        EXPECT_TRUE(store.Equals(ParameterStore::Defaults()));
        EXPECT_EQ(ReadAll(file.Path()), kDefaultRecord + "\n");
    }
}

TEST(ParameterFile, UnreadableFileIsReportedNotReplaced) {
    ScratchDir dir;
    ParameterFile file(dir.File("vendrix.params"));
    // A directory at the path cannot be read; it is reported with its name and left in place.
    std::filesystem::create_directory(file.Path());
    ParameterStore store;
    std::string error;
    EXPECT_EQ(file.Load(store, error), ParameterFile::LoadStatus::Unreadable);
    EXPECT_NE(error.find("vendrix.params"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(file.Path()));
}

TEST(ParameterFile, RecordOver500CharactersIsRefusedAndNothingChanges) {
    ScratchDir dir;
    ParameterFile file(dir.File("vendrix.params"));
    int code = 0;
    std::string error;
    ASSERT_TRUE(file.Save(kDefaultRecord, code, error));

    EXPECT_FALSE(file.Save(std::string(501, 'A'), code, error));
    // Code 10002 marks the overflow; the file keeps its previous record.
    EXPECT_EQ(code, 10002);
    EXPECT_EQ(error, "Param Settings would overflow");
    EXPECT_EQ(ReadAll(file.Path()), kDefaultRecord + "\n");

    // Exactly 500 characters is still accepted.
    EXPECT_TRUE(file.Save(std::string(500, 'A'), code, error));
    EXPECT_EQ(code, 0);
}

TEST(ParameterFile, SaveIntoAMissingDirectoryFails) {
    ScratchDir dir;
    ParameterFile file(dir.File("nowhere/vendrix.params"));
    int code = -1;
    std::string error;
    EXPECT_FALSE(file.Save(kDefaultRecord, code, error));
    // A failed open leaves the code at 0 and puts the reason in the error text.
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vendrix
