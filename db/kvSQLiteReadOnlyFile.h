#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;

namespace vendrix {

// A read-only look at a SQLite file that must stay as it is, byte for byte (a batch file an
// earlier program version left behind), and its consistent copy into a new file.
//
// When no write-ahead log or rollback journal lies beside the file, everything is in the file
// itself and it is opened as immutable: SQLite then creates no -wal or -shm beside it. A log left
// by a process that died is read too (plain read-only open), so its committed rows are part of
// what is seen; a hot rollback journal, which only a writer could roll back, fails the open.
// Owns its sqlite3 handle. One thread; no locks. The caller makes sure no other process writes
// the file meanwhile (the server's single-instance guard).
class kvSQLiteReadOnlyFile {
public:
    kvSQLiteReadOnlyFile();
    ~kvSQLiteReadOnlyFile();
    kvSQLiteReadOnlyFile(const kvSQLiteReadOnlyFile&) = delete;
    kvSQLiteReadOnlyFile& operator=(const kvSQLiteReadOnlyFile&) = delete;

    // Opens `path` and reads its schema, so that a file that is not a database fails here.
    // False with SQLite's message in `error`.
    bool Open(const std::string& path, std::string& error);
    bool HasTable(const std::string& name);
    // The first column of the first row of `sql` as an integer. False with SQLite's message.
    bool QueryInteger(const std::string& sql, std::int64_t& value, std::string& error);
    // The same for a text column (a NULL reads as empty).
    bool QueryText(const std::string& sql, std::string& value, std::string& error);
    // SQLite's integrity check over the whole file: true when it reports "ok"; otherwise false
    // with its first finding (or SQLite's message) in `error`.
    bool IntegrityCheck(std::string& error);
    // Attaches another file read-only (and immutable: nothing may write it meanwhile) under
    // `schema`, for queries that compare the two. False with SQLite's message.
    bool Attach(const std::string& path, const std::string& schema, std::string& error);
    // Copies the whole database as one snapshot into `target` (SQLite's online backup), which
    // must not exist yet; the copy is synced before this returns. False with SQLite's message;
    // a partial copy is removed again.
    bool CopyTo(const std::string& target, std::string& error);

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace vendrix
