/*
 * Gives read-only access to an existing SQLite file without changing it, and copies it into a new
 * file with SQLite's backup. Open uses an immutable URI when no -wal or -journal file sits beside
 * the database, and a plain read-only URI otherwise. It then reads the schema to prove the file is
 * a database. QueryInteger and QueryText share QueryFirstRow, which prepares, steps once and
 * finalizes; HasTable and IntegrityCheck are built on them. Attach and CopyTo need a successful
 * Open and report failure through their error argument instead of throwing.
 */
#include "db/kvSQLiteReadOnlyFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace vendrix {

namespace {

// A path as a "file:" URI: everything but the unreserved characters and "/" percent-encoded.
std::string FileUri(const std::string& path, const char* query) {
    // Each encoded byte becomes '%' and two upper-case hex digits: c >> 4 selects the high nibble
    // and c & 15 the low one, so a space (32) becomes "%20".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    // Iterating as unsigned char keeps bytes above 127 positive, so they index kHex correctly.
    for (unsigned char c : path) {
        // '/' stays literal so the path keeps its directories. A '?' or '#' in a file name is
        // encoded and cannot start the query part.
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri + "?" + query;
}

bool Exists(const std::string& path) {
    struct stat st {};
    // Any stat failure, not only a missing file, counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

bool SyncFile(const std::string& path) {
    // fsync through a read-only descriptor still flushes the data the copy connection wrote to
    // this file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

void kvSQLiteReadOnlyFile::Closer::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

kvSQLiteReadOnlyFile::kvSQLiteReadOnlyFile() = default;

kvSQLiteReadOnlyFile::~kvSQLiteReadOnlyFile() = default;

bool kvSQLiteReadOnlyFile::Open(const std::string& path, std::string& error) {
    // Any earlier handle is closed first, so a failed Open leaves the object closed.
    db_.reset();
    // Immutable only when the file alone is the whole database: a log or a journal beside it
    // must be looked at (a hot journal makes a read-only open fail instead of reading torn pages).
    const bool alone = !Exists(path + "-wal") && !Exists(path + "-journal");
    const std::string uri = FileUri(path, alone ? "immutable=1" : "mode=ro");
    sqlite3* raw = nullptr;
    // SQLITE_OPEN_URI is needed for SQLite to understand the file: name and its query part.
    const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::unique_ptr<sqlite3, Closer> owner(raw);
    if (rc != SQLITE_OK) {
        error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return false;
    }
    // With immutable=1 SQLite takes no locks, so this wait matters only for the mode=ro open.
    sqlite3_busy_timeout(raw, 2000);
    db_ = std::move(owner);
    std::int64_t tables = 0;
    // The count itself is unused; only success matters, because opening alone does not read the
    // file's header.
    if (!QueryInteger("SELECT count(*) FROM sqlite_master", tables, error)) {
        db_.reset();
        return false;
    }
    return true;
}

bool kvSQLiteReadOnlyFile::HasTable(const std::string& name) {
    std::int64_t count = 0;
    std::string error;
    const std::string sql =
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'";
    // A name containing a single quote is refused before the query runs, because the name is
    // pasted into the SQL text; a query error also yields false.
    return name.find('\'') == std::string::npos && QueryInteger(sql, count, error) && count > 0;
}

namespace {

// Runs `sql` on `db` and hands its first row's statement to `read`; false with `error` when
// there is no database, the text does not prepare, or no row comes.
template <class Read>
bool QueryFirstRow(sqlite3* db, const std::string& sql, std::string& error, Read read) {
    if (db == nullptr) {
        error = "The database is not open.";
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    // Only the first row is read. statement finalizes the statement when it goes out of scope, so
    // no read stays open.
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        read(raw);
        return true;
    }
    // A query that returns no row reports "no row" rather than SQLite's last message.
    error = rc == SQLITE_DONE ? "no row" : sqlite3_errmsg(db);
    return false;
}

}  // namespace

bool kvSQLiteReadOnlyFile::QueryInteger(const std::string& sql, std::int64_t& value, std::string& error) {
    return QueryFirstRow(db_.get(), sql, error, [&](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
}

bool kvSQLiteReadOnlyFile::QueryText(const std::string& sql, std::string& value, std::string& error) {
    return QueryFirstRow(db_.get(), sql, error, [&](sqlite3_stmt* row) {
        const unsigned char* text = sqlite3_column_text(row, 0);
        // A NULL column gives a null pointer, which becomes the empty string.
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    });
}

bool kvSQLiteReadOnlyFile::IntegrityCheck(std::string& error) {
    std::string result;
    // The first finding is enough to refuse the file.
    if (!QueryText("PRAGMA integrity_check(1)", result, error)) return false;
    if (result == "ok") return true;
    error = "integrity check: " + result;
    return false;
}

bool kvSQLiteReadOnlyFile::Attach(const std::string& path, const std::string& schema, std::string& error) {
    if (!db_) {
        error = "The database is not open.";
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    // A schema name cannot be a bound parameter, so it is quoted in the text and any name
    // containing a double quote is refused; the path is bound instead.
    const std::string sql = "ATTACH DATABASE ? AS \"" + schema + "\"";
    if (schema.find('"') != std::string::npos ||
        sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = schema.find('"') != std::string::npos ? "bad schema name" : sqlite3_errmsg(db_.get());
        return false;
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, &sqlite3_finalize);
    // The attached file is opened immutable whatever journal files lie beside it.
    const std::string uri = FileUri(path, "immutable=1");
    sqlite3_bind_text(raw, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_.get());
        return false;
    }
    return true;
}

bool kvSQLiteReadOnlyFile::CopyTo(const std::string& target, std::string& error) {
    if (!db_) {
        error = "The database is not open.";
        return false;
    }
    // Refusing an existing target keeps the backup from overwriting another file, and keeps the
    // cleanup below from deleting it.
    if (Exists(target)) {
        error = "The copy's file already exists.";
        return false;
    }
    bool ok = false;
    {
        sqlite3* raw = nullptr;
        const int rc =
            sqlite3_open_v2(target.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // The copy's handle is closed at the end of this block, before the fsync and before any
        // removal.
        std::unique_ptr<sqlite3, Closer> copy(raw);
        if (rc != SQLITE_OK) {
            error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        } else if (sqlite3_backup* backup = sqlite3_backup_init(raw, "main", db_.get(), "main");
                   backup == nullptr) {
            error = sqlite3_errmsg(raw);
        } else {
            // All pages in one step: one read transaction on the source, one snapshot.
            const int step = sqlite3_backup_step(backup, -1);
            // finish is called even when the step failed, to release the backup object, and its
            // result is checked as well.
            const int finish = sqlite3_backup_finish(backup);
            ok = step == SQLITE_DONE && finish == SQLITE_OK;
            if (!ok) error = sqlite3_errmsg(raw);
        }
    }
    if (ok && !SyncFile(target)) {
        ok = false;
        error = "The copy could not be synced to disk.";
    }
    if (!ok) {
        // The target and each side file SQLite may have created are deleted; std::remove of a
        // missing name simply fails.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((target + suffix).c_str());
    }
    return ok;
}

}  // namespace vendrix
