#pragma once
#include <cstdint>
#include <string>

namespace vendrix {

class kvSQLiteReadOnlyFile;

// Copies of the batch database taken while the server runs, and putting one back while it is
// stopped. A copy may only go back when nothing the current file has already settled is open in
// it again: a batch closed since the copy was taken would otherwise be uploaded a second time.

// Where a batch file stands, read as the batch writer reads it at its start.
struct BatchFileState {
    int batchNumber = 1;              // the open batch's number, 1 to 999
    std::int64_t openRows = 0;        // BATCH rows with IsOpen = 1 (held ones included)
    int settlementRows = 0;           // rows of a settlement left in progress
    bool settlementAccepted = false;  // the host has accepted that settlement
};

// False with SQLite's message when the file cannot be read.
bool ReadBatchFileState(kvSQLiteReadOnlyFile& file, BatchFileState& state, std::string& error);

// True when batch `copy` comes before batch `current`. Numbers run from 1 to 999 and start again
// at 1, so a number up to half the cycle behind counts as earlier.
bool BatchIsEarlier(int copy, int current);

// Copies the batch database `source` into `file` as one consistent snapshot, while the server
// may be writing it: through its write-ahead log when the server has the file open, otherwise
// from the file alone (taken again when a server started meanwhile). Written to a temporary name
// beside `file` with mode 0600, checked with SQLite's integrity check and renamed over `file`, so
// `file` is never a partial copy. `state` receives where the copy stands. False with the reason
// in `error`.
bool BackupBatchDatabase(const std::string& source, const std::string& file, BatchFileState& state,
                         std::string& error);

struct RestoreResult {
    enum class Kind {
        Restored,
        CopyUnusable,       // not readable, damaged, or not a batch database
        CopyIncompatible,   // its stamp is older than this program can use
        CopyOlder,          // it would open again what the current file has settled or closed
        CurrentUnusable,    // the current file cannot be read or its log not emptied
        Failed,             // an I/O failure while putting the copy in place
    };
    Kind kind = Kind::Failed;
    std::string text;        // the refusal or failure; for Restored, what the copy brought back
    std::int64_t lostRows = 0;  // Restored: rows of the replaced file the copy does not hold
};

// Puts the copy `copy` in place of the batch database `target`. The server must be stopped (the
// caller holds the instance lock). The copy is first copied beside `target` and checked there;
// the current file's write-ahead log is checkpointed into it and must end empty; then the copy
// is compared with it (see the refusals above) and renamed over it. The replaced file is kept
// beside it as `target` + ".before-restore". A missing `target` takes the copy unchecked.
RestoreResult RestoreBatchDatabase(const std::string& copy, const std::string& target);

}  // namespace vendrix
