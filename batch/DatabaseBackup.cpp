/*
 * Backs up the batch database while a server may be writing it, and puts a backup back while the
 * server is stopped. A backup goes through kvSQLiteReadOnlyFile into a temporary file beside the
 * destination, with up to three tries. It is then integrity-checked, its batch state is read, and
 * it is renamed into place. A restore first copies the backup beside the target and checks it
 * there. It then empties the current file's write-ahead log, compares the two files by settlement,
 * batch number and reopened rows, keeps the current file under a hard link, and renames the copy
 * over it. TemporaryCopy deletes the temporary on every early return, and PrivateFileMode holds
 * umask 077 for the whole call.
 */
#include "batch/DatabaseBackup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "batch/DatabaseVersioning.h"
#include "db/kvSQLiteReadOnlyFile.h"
#include "platform/AtomicFile.h"

namespace vendrix {

namespace {

// BatchIsEarlier computes distances between batch numbers modulo this value.
constexpr int kBatchCycle = 999;  // batch 999 is followed by batch 1
// The first entry names the database file itself; the others are SQLite's rollback journal, log
// and shared-memory index.
constexpr const char* kFileSuffixes[] = {"", "-journal", "-wal", "-shm"};

// A path that stat cannot reach counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void RemoveWithSideFiles(const std::string& path) {
    // Removal failures are ignored, so side files that do not exist are not an error.
    for (const char* suffix : kFileSuffixes) std::remove((path + suffix).c_str());
}

// Removes a temporary copy unless it was put in place.
class TemporaryCopy {
public:
    // Clears what an earlier run left under the same name before anything new is written there.
    explicit TemporaryCopy(std::string path) : path_(std::move(path)) { RemoveWithSideFiles(path_); }
    ~TemporaryCopy() {
        if (!kept_) RemoveWithSideFiles(path_);
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    const std::string& Path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// SQLite creates its files with the process's umask; a copy holds card data.
class PrivateFileMode {
public:
    // umask only takes bits away, so 077 leaves every file created during the scope, side files
    // included, without group or other access.
    PrivateFileMode() : previous_(::umask(077)) {}
    ~PrivateFileMode() { ::umask(previous_); }
    PrivateFileMode(const PrivateFileMode&) = delete;
    PrivateFileMode& operator=(const PrivateFileMode&) = delete;

private:
    mode_t previous_;
};

// Equal identities before and after a copy mean the file was neither replaced (device, inode) nor
// written (size, nanosecond modification time).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileIdentity IdentityOf(const std::string& path) {
    struct stat st {};
    FileIdentity id;
    // A failed stat yields the all-default identity.
    if (::stat(path.c_str(), &st) != 0) return id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    return id;
}

// Moves everything in the write-ahead log of `path` into the file and leaves no log behind.
// Only while no other process has the file open (the caller holds the instance lock).
bool EmptyWriteAheadLog(const std::string& path, std::string& error) {
    {
        sqlite3* raw = nullptr;
        // Opened read-write because the checkpoint writes the database file. Without
        // SQLITE_OPEN_CREATE, a missing path fails instead of creating an empty database.
        const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // Owns the handle even when the open failed: SQLite may return a handle carrying the error
        // message, which must still be closed.
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
        if (rc != SQLITE_OK) {
            error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
            return false;
        }
        sqlite3_busy_timeout(raw, 2000);
        sqlite3_stmt* statement_raw = nullptr;
        // TRUNCATE copies every log frame into the database and cuts the log to zero bytes.
        if (sqlite3_prepare_v2(raw, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &statement_raw, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(raw);
            return false;
        }
        // Declared after the database handle, so the statement is finalized before the connection
        // closes.
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(statement_raw, &sqlite3_finalize);
        if (sqlite3_step(statement_raw) != SQLITE_ROW) {
            error = sqlite3_errmsg(raw);
            return false;
        }
        if (sqlite3_column_int(statement_raw, 0) != 0) {
            error = "its write-ahead log could not be emptied: another process has the file open";
            return false;
        }
    }
    // The last connection's close removes the log: one that is left belongs to a connection of
    // another process, whose log and index must not be taken away from under it.
    if (Exists(path + "-wal")) {
        error = "another process has the file open";
        return false;
    }
    // The index is removed only once no log remains, so no connection still depends on it.
    std::remove((path + "-shm").c_str());
    return true;
}

std::string BatchText(int number) {
    char text[16];
    // Pads to three digits: 7 gives "007", 42 gives "042".
    std::snprintf(text, sizeof text, "%03d", number);
    return text;
}

}  // namespace

bool ReadBatchFileState(kvSQLiteReadOnlyFile& file, BatchFileState& state, std::string& error) {
    state = BatchFileState{};
    // The batch writer's rule: the open batch's number is that of its newest open row; with no
    // open row, the one after the newest closed row's; 1 for an empty file.
    std::int64_t open = 0, last = 0;
    // The first query returns the newest open, unheld row by Sequence, or 0 when there is none.
    // The second returns the newest unheld row by Id, or -1 when there is none. The third counts
    // all open rows, held ones included.
    if (!file.QueryInteger("SELECT coalesce((SELECT CAST(BatchNo AS INTEGER) FROM BATCH WHERE IsOpen = 1 AND "
                           "IsHeld = 0 ORDER BY Sequence DESC LIMIT 1), 0)",
                           open, error) ||
        !file.QueryInteger("SELECT coalesce((SELECT CAST(BatchNo AS INTEGER) FROM BATCH WHERE IsHeld = 0 "
                           "ORDER BY Id DESC LIMIT 1), -1)",
                           last, error) ||
        !file.QueryInteger("SELECT count(*) FROM BATCH WHERE IsOpen = 1", state.openRows, error)) {
        return false;
    }
    // Examples: open 17 gives 17; open 0 and last 41 gives 42; an empty table gives -1 and so 1.
    std::int64_t number = open != 0 ? open : (last < 0 ? 1 : last + 1);
    // A settlement left in progress keeps its batch number.
    if (file.HasTable("SETTLEMENT")) {
        std::int64_t rows = 0, settled = 0, accepted = 0;
        if (!file.QueryInteger("SELECT count(*) FROM SETTLEMENT", rows, error)) return false;
        // max and min are queried only when rows exist, since on an empty table they yield NULL.
        if (rows > 0 &&
            (!file.QueryInteger("SELECT CAST(max(BatchNo) AS INTEGER) FROM SETTLEMENT", settled, error) ||
             !file.QueryInteger("SELECT min(Accepted) FROM SETTLEMENT", accepted, error))) {
            return false;
        }
        if (rows > 0) {
            number = settled;
            state.settlementRows = static_cast<int>(rows);
            // True only when the smallest Accepted is nonzero, that is, when every settlement row
            // is accepted.
            state.settlementAccepted = accepted != 0;
        }
    }
    // Wraps the cycle: a last batch of 999 gives 1000, which becomes 1.
    if (number < 1 || number >= 1000) number = 1;
    state.batchNumber = static_cast<int>(number);
    return true;
}

bool BatchIsEarlier(int copy, int current) {
    // Example: copy 998 and current 2 give (-996 % 999 + 999) % 999 = 3, so the copy is earlier.
    // Copy 10 and current 600 give 590, which is not below 500, so the copy counts as later. Equal
    // numbers give 0, not earlier.
    const int behind = ((current - copy) % kBatchCycle + kBatchCycle) % kBatchCycle;
    return behind >= 1 && behind < (kBatchCycle + 1) / 2;
}

bool BackupBatchDatabase(const std::string& source, const std::string& file, BatchFileState& state,
                         std::string& error) {
    if (!Exists(source)) {
        error = "there is no batch database \"" + source + "\"";
        return false;
    }
    const PrivateFileMode privateMode;
    // Kept beside `file` so the final rename is a same-directory rename.
    TemporaryCopy temporary(file + ".partial");
    bool copied = false;
    for (int attempt = 1; attempt <= 3 && !copied; ++attempt) {
        // With no log beside it the file is read as it lies (no server has it open); a server
        // that starts meanwhile changes it or adds its log, and the copy is taken again.
        const bool alone = !Exists(source + "-wal");
        const FileIdentity before = IdentityOf(source);
        kvSQLiteReadOnlyFile reader;
        std::string why;
        if (!reader.Open(source, why) || !reader.CopyTo(temporary.Path(), why)) {
            // A writer busy with a checkpoint or its recovery may keep the snapshot from being
            // taken for a moment.
            error = "cannot copy \"" + source + "\": " + why;
            // The failed attempt's output is removed so the next attempt starts from nothing.
            RemoveWithSideFiles(temporary.Path());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        // A copy taken through the log is accepted as it is. A copy read without one counts only
        // if the file kept its identity and no log appeared during the copy.
        copied = !alone || (IdentityOf(source) == before && !Exists(source + "-wal"));
        if (!copied) {
            error = "\"" + source + "\" kept changing while it was copied";
            RemoveWithSideFiles(temporary.Path());
        }
    }
    // After three failed tries, `error` holds the reason from the last one.
    if (!copied) return false;
    if (::chmod(temporary.Path().c_str(), 0600) != 0) {
        error = "cannot make the copy private";
        return false;
    }
    // Checked under the temporary name, so a failing check leaves `file` untouched.
    kvSQLiteReadOnlyFile check;
    if (!check.Open(temporary.Path(), error) || !check.IntegrityCheck(error) ||
        !ReadBatchFileState(check, state, error)) {
        error = "the copy failed its check: " + error;
        return false;
    }
    if (std::rename(temporary.Path().c_str(), file.c_str()) != 0) {
        error = "cannot rename the copy to \"" + file + "\"";
        return false;
    }
    temporary.Keep();
    SyncDirectory(DirectoryOf(file));
    return true;
}

RestoreResult RestoreBatchDatabase(const std::string& copy, const std::string& target) {
    using Kind = RestoreResult::Kind;
    RestoreResult result;
    // Sets the kind and text and returns a copy of `result`; any lostRows already counted stay in
    // it. Every refusal returns through here, so the restore file is deleted.
    auto refuse = [&result](Kind kind, std::string text) {
        result.kind = kind;
        result.text = std::move(text);
        return result;
    };
    const PrivateFileMode privateMode;
    TemporaryCopy temporary(target + ".restore");
    std::string error;
    {
        kvSQLiteReadOnlyFile source;
        // Only the copy beside `target` is checked, so the file that is renamed is exactly the
        // file that was checked.
        if (!source.Open(copy, error) || !source.CopyTo(temporary.Path(), error)) {
            return refuse(Kind::CopyUnusable, "\"" + copy + "\" cannot be read: " + error);
        }
    }
    BatchFileState copyState;
    {
        kvSQLiteReadOnlyFile candidate;
        if (!candidate.Open(temporary.Path(), error) || !candidate.IntegrityCheck(error)) {
            return refuse(Kind::CopyUnusable, "\"" + copy + "\" is damaged: " + error);
        }
        std::string stamp;
        if (!candidate.HasTable("BATCH") || !candidate.HasTable("VERSION") ||
            !candidate.QueryText("SELECT Release FROM VERSION WHERE Name = 'DB_STAMP'", stamp, error)) {
            return refuse(Kind::CopyUnusable, "\"" + copy + "\" is not a batch database");
        }
        if (StampHundredths(stamp) < 200) {
            return refuse(Kind::CopyIncompatible, "\"" + copy + "\" is not compatible with this version");
        }
        if (!ReadBatchFileState(candidate, copyState, error)) {
            return refuse(Kind::CopyUnusable, "\"" + copy + "\" cannot be read: " + error);
        }
    }

    // When no current file exists, every comparison is skipped.
    const bool replacing = Exists(target);
    if (replacing) {
        const std::string moveAside = " (move it aside to put the copy back without comparing the two)";
        // Done first, so the read-only reads below see every committed row and the hard link below
        // captures a complete file.
        if (!EmptyWriteAheadLog(target, error)) {
            return refuse(Kind::CurrentUnusable, "\"" + target + "\": " + error);
        }
        kvSQLiteReadOnlyFile current;
        BatchFileState currentState;
        if (!current.Open(target, error) || !ReadBatchFileState(current, currentState, error)) {
            return refuse(Kind::CurrentUnusable, "\"" + target + "\" cannot be read: " + error + moveAside);
        }
        // Example: the current file has an accepted settlement for batch 12. The copy passes only
        // if it also records an accepted settlement for batch 12.
        if (currentState.settlementAccepted &&
            !(copyState.settlementAccepted && copyState.batchNumber == currentState.batchNumber)) {
            return refuse(Kind::CopyOlder, "the host has accepted the settlement of batch " +
                                               BatchText(currentState.batchNumber) +
                                               ", which the copy does not record: it would be settled again");
        }
        if (BatchIsEarlier(copyState.batchNumber, currentState.batchNumber)) {
            return refuse(Kind::CopyOlder, "the copy holds batch " + BatchText(copyState.batchNumber) +
                                               ", older than the current batch " +
                                               BatchText(currentState.batchNumber) +
                                               ": a closed batch would be settled again");
        }
        std::int64_t reopened = 0;
        // The restore copy is attached as "copy" and rows are matched by Id. lostRows counts
        // current rows the copy lacks; it is reported, never refused.
        if (!current.Attach(temporary.Path(), "copy", error) ||
            !current.QueryInteger("SELECT count(*) FROM copy.BATCH AS c JOIN main.BATCH AS m ON m.Id = c.Id "
                                  "WHERE c.IsOpen = 1 AND m.IsOpen = 0",
                                  reopened, error) ||
            !current.QueryInteger("SELECT count(*) FROM main.BATCH WHERE Id NOT IN (SELECT Id FROM copy.BATCH)",
                                  result.lostRows, error)) {
            return refuse(Kind::CurrentUnusable, "\"" + target + "\" cannot be compared: " + error + moveAside);
        }
        if (reopened > 0) {
            return refuse(Kind::CopyOlder, "the copy holds " + std::to_string(reopened) +
                                               " items open that the current file has closed: they would be "
                                               "settled again");
        }
        // The replaced file stays beside the new one under another name, as it was.
        const std::string kept = target + ".before-restore";
        // link fails when the name already exists, so any earlier kept file is removed first.
        std::remove(kept.c_str());
        // The hard link shares the current file's inode, so the old data survives when the rename
        // gives `target` to the copy.
        if (::link(target.c_str(), kept.c_str()) != 0) {
            return refuse(Kind::Failed, "cannot keep the current file as \"" + kept + "\"");
        }
    }
    if (std::rename(temporary.Path().c_str(), target.c_str()) != 0) {
        return refuse(Kind::Failed, "cannot rename the copy to \"" + target + "\"");
    }
    temporary.Keep();
    SyncDirectory(DirectoryOf(target));
    result.kind = Kind::Restored;
    // Example: "batch 042, 3 open items".
    result.text = "batch " + BatchText(copyState.batchNumber) + ", " + std::to_string(copyState.openRows) +
                  " open items";
    return result;
}

}  // namespace vendrix
