#pragma once
#include <string>

#include "batch/VersionInfo.h"

namespace vendrix {

class kvCDatabase;
class ServerLog;

// The batch database file: where it lives, how it is created or brought up to date, and the
// two checks the database thread runs on it.

// The process-wide database path, set by CreateOrVerifyDatabase before any connection is made;
// the batch table classes use it as their default connect string. Thread-safe.
std::string DatabasePath();
void SetDatabasePath(const std::string& path);

// "<label>_<file version with '.' -> '_'>[R].db", e.g. "Cardnet Voru_5_07_20-0001R.db";
// empty when the label or the version is empty.
std::string DatabaseFileName(const std::string& label, const std::string& fileVersion, bool addLetter);

// Creates the database directory (one level) below `baseDirectory` (empty: the working
// directory), opens or creates the file named by DatabaseFileName and runs the create script and
// then, when not empty, the update script on it; closes `database` again. Every statement of the
// scripts is idempotent, so this runs at every start and keeps existing rows. `path` receives
// the file path (and becomes DatabasePath()). False with `error` set on failure: the directory
// text, "Failed to locate the SQL create script resource." or SQLite's message (at most 4095
// characters); false with an empty `error` when the label or version is empty.
// The first start of a version whose file does not exist yet begins with a copy of the newest
// earlier version's file when that holds work (CarryOverEarlierDatabase, which logs to `log`
// when not null); a failed copy is a failure here.
// Runs on the start-up thread before the database thread exists.
bool CreateOrVerifyDatabase(kvCDatabase& database, std::string& path, std::string& error,
                            const std::string& createScript, const std::string& updateScript,
                            const std::string& label, bool addLetter, const std::string& baseDirectory = {},
                            const std::string& fileVersion = kFileVersion, ServerLog* log = nullptr);

// Puts the file in write-ahead-log mode (kept in the file) and makes this connection sync the
// log at every commit, so a commit is still on disk before it returns. One sync per commit
// instead of the rollback journal's create, three syncs and unlink. Throws kvCDBException.
// Any thread, on its own connection.
void UseWriteAheadLog(kvCDatabase& database);

// A VERSION Release as hundredths: "2.00" -> 200, "2" -> 200, "1.5" -> 150, "-1.00" -> -100.
long long StampHundredths(const std::string& release);

// True when the DB_STAMP row exists and reads 2.00 or later. `database` must be open.
// Database thread only.
bool CheckDatabaseStamp(kvCDatabase& database);

// Proves the file can be written: adds a DB_SCRATCH row to VERSION and deletes it again.
// On a database error logs "Database Error During ScratchWrite [%s]", puts that same text into
// `error` and returns false. Database thread only.
bool ScratchWrite(kvCDatabase& database, std::string& error, ServerLog& log);

}  // namespace vendrix
