/*
 * Locates, creates and checks the batch database file. CreateOrVerifyDatabase builds the directory
 * and the file name, publishes the path through the mutex-guarded global that DatabasePath reads,
 * and carries an earlier version's file over when needed. It then opens the file once to apply the
 * create and update scripts in write-ahead-log mode, and closes it again. The stamp check and the
 * scratch write run later on a connection that is already open. The first reads the DB_STAMP row
 * of VERSION through StampHundredths; the second proves a row can be added and removed without
 * leaving it behind.
 */
#include "batch/DatabaseVersioning.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "batch/CDTBatchVersionSet.h"
#include "batch/DatabaseCarryOver.h"
#include "db/kvCDBException.h"
#include "db/kvCDatabase.h"
#include "log/ServerLog.h"
#include "platform/ThreadAnnotations.h"

namespace vendrix {

namespace {

Mutex g_pathMutex;
std::string g_path GUARDED_BY(g_pathMutex);

// Error texts from the database are cut to this many characters before they reach the caller.
constexpr std::size_t kMaxErrorText = 4095;

}  // namespace

std::string DatabasePath() {
    MutexLock lock(g_pathMutex);
    return g_path;
}

void SetDatabasePath(const std::string& path) {
    MutexLock lock(g_pathMutex);
    g_path = path;
}

std::string DatabaseFileName(const std::string& label, const std::string& fileVersion, bool addLetter) {
    // Dots become underscores before the suffix is added: label "Lane", version "5.07" and
    // addLetter give "Lane_5_07R.db".
    std::string version = fileVersion;
    for (char& c : version) {
        if (c == '.') c = '_';
    }
    if (addLetter) version += "R";
    // The check uses the caller's version, so an empty version gives an empty name even though "R"
    // was already appended.
    if (label.empty() || fileVersion.empty()) return {};
    return label + "_" + version + ".db";
}

bool CreateOrVerifyDatabase(kvCDatabase& database, std::string& path, std::string& error,
                            const std::string& createScript, const std::string& updateScript,
                            const std::string& label, bool addLetter, const std::string& baseDirectory,
                            const std::string& fileVersion, ServerLog* log) {
    // An empty base directory puts the database directory under the working directory; otherwise
    // it sits one level below the base.
    const std::string directory =
        baseDirectory.empty() ? std::string(kDatabaseDirectory) : baseDirectory + "/" + kDatabaseDirectory;
    // Private whatever the umask: the batch files hold card data.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::string("Failed to create database directory: ") + directory;
        return false;
    }

    // path and error are cleared only once the directory exists, so a directory failure leaves the
    // caller's path as it was.
    path.clear();
    error.clear();
    if (createScript.empty()) {
        error = "Failed to locate the SQL create script resource.";
        return false;
    }

    const std::string fileName = DatabaseFileName(label, fileVersion, addLetter);
    // An empty label or version fails here with error left empty.
    if (fileName.empty()) return false;

    std::string script = createScript;
    // A CRLF joins the scripts so the update script starts on its own line and runs after the
    // create script in the same ExecuteScript call.
    if (!updateScript.empty()) script += "\r\n" + updateScript;

    path = directory + "/" + fileName;
    // The path is published before the carry-over and the open, so it stays set even if either of
    // them then fails.
    SetDatabasePath(path);

    std::string carriedFrom;
    if (!CarryOverEarlierDatabase(directory, path, label, fileVersion, addLetter, log, carriedFrom, error)) {
        return false;
    }

    try {
        database.Open(path, 8);
        UseWriteAheadLog(database);
        database.ExecuteScript(script);
        database.Close();
    } catch (const kvCDBException& e) {
        // Close runs on the failure path too, so the connection is not left open after a script
        // error.
        database.Close();
        error = e.m_strError.substr(0, kMaxErrorText);
        return false;
    }
    return true;
}

void UseWriteAheadLog(kvCDatabase& database) {
    database.ExecuteSQL("PRAGMA journal_mode = WAL", true);
    database.ExecuteSQL("PRAGMA synchronous = FULL", true);
}

// Spaces are dropped and a minus anywhere marks the value negative. The fraction is padded or cut
// to two digits, so "1.567" gives 156 and " 2.5" gives 250. Digits are read only up to the first
// non-digit, so "2a" gives 2.
long long StampHundredths(const std::string& release) {
    std::string text;
    bool negative = false;
    for (char c : release) {
        if (c == ' ') continue;
        if (c == '-') {
            negative = true;
            continue;
        }
        text.push_back(c);
    }
    const std::size_t dot = text.find('.');
    std::string whole = dot == std::string::npos ? text : text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? std::string("00") : text.substr(dot + 1);
    fraction.resize(2, '0');
    const std::string digits = whole + fraction;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        // Once the value is above 10^11, further digits are ignored, which keeps value * 10 within
        // long long.
        if (value > 100000000000LL) break;  // absurd stamp; the comparison result is settled
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

bool CheckDatabaseStamp(kvCDatabase& database) {
    try {
        CDTBatchVersionSet set(&database);
        set.m_strFilter = "Name = 'DB_STAMP'";
        if (!set.Open()) return false;
        // A missing row, or a stamp below 200 (2.00) such as "1.99" giving 199, reads as
        // incompatible.
        const bool compatible = !set.IsEOF() && StampHundredths(set.m_Release) >= 200;
        set.Close();
        return compatible;
    } catch (const kvCDBException&) {
        // Any database error counts as incompatible.
        return false;
    }
}

bool ScratchWrite(kvCDatabase& database, std::string& error, ServerLog& log) {
    try {
        CDTBatchVersionSet set(&database);
        // A failed open throws before the savepoint, so no transaction is begun.
        if (!set.Open()) throw kvCDBException("The database is not open.");
        // One unit: the insert and the delete still prove the file can be written, at the cost of
        // one commit instead of two. A savepoint, so that inside the batch writer's own
        // transaction it is committed with the rest of the scan.
        const bool outermost = !database.InTransaction();
        // With no transaction open, SAVEPOINT begins one and RELEASE commits it; inside the
        // caller's transaction they only nest.
        database.ExecuteSQL("SAVEPOINT scratch", false);
        try {
            set.AddNew();
            set.m_Name = "DB_SCRATCH";
            set.Update();
            database.ExecuteSQL("DELETE from VERSION where Name = 'DB_SCRATCH'", false);
            database.ExecuteSQL("RELEASE scratch", false);
        } catch (const kvCDBException&) {
            try {
                // Alone, the savepoint is the transaction: a release refused at commit leaves it
                // open, so it is rolled back whole rather than left to swallow later writes.
                if (outermost) {
                    if (database.InTransaction()) database.ExecuteSQL("ROLLBACK", false);
                } else {
                    // Inside an outer transaction only the scratch work is undone, and the
                    // following RELEASE drops the savepoint so the outer transaction goes on
                    // unchanged.
                    database.ExecuteSQL("ROLLBACK TO scratch", false);
                    database.ExecuteSQL("RELEASE scratch", false);
                }
            } catch (const kvCDBException&) {
                // the transaction already ended with the failure
            }
            // Rethrown so that the outer handler logs it and reports it.
            throw;
        }
        set.Close();
        return true;
    } catch (const kvCDBException& e) {
        char text[600];
        // snprintf cuts the message to 599 characters, so the log and error carry the same,
        // possibly shortened, text.
        std::snprintf(text, sizeof text, "Database Error During ScratchWrite [%s]", e.m_strError.c_str());
        log.Log("%s", text);
        error = text;
        return false;
    }
}

}  // namespace vendrix
