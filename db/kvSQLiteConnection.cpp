/*
 * Opens and owns one read-write SQLite handle for a file path, creating the file with owner-only
 * permissions first. It hands out statements that share the connection's statement cache. Connect
 * first drops any earlier handle, and each operation that needs the handle goes through Handle,
 * which throws until Connect has succeeded. Disconnect releases the cache before closing the
 * handle. GetTables and GetColumns are ordinary queries run through PrepareStatement.
 */
#include "db/kvSQLiteConnection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "db/kvDatabaseException.h"
#include "db/kvSQLiteStatement.h"

namespace vendrix {
namespace {

// The batch file holds card data: a new one is made private whatever the umask, and SQLite gives
// its -wal and -shm files the same mode. Names SQLite treats specially are left to it.
void CreatePrivateFile(const std::string& file) {
    if (file.empty() || file.front() == ':' || file.rfind("file:", 0) == 0) return;
    // With O_EXCL an existing file is neither truncated nor changed in mode, and only a newly
    // created file gets 0600.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // an empty file is an empty database; EEXIST leaves the file as it is
}

}  // namespace

void kvSQLiteConnection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

kvSQLiteConnection::kvSQLiteConnection() : kvDatabaseConnection(DatabaseType::SQLite) {}

kvSQLiteConnection::~kvSQLiteConnection() = default;

void kvSQLiteConnection::Connect(const SecuredString& connectString) {
    Disconnect();
    connectString.Use([&](std::string_view path) {
        const std::string file(path);
        CreatePrivateFile(file);
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        // The handle is owned before rc is checked so it is closed on failure too; sqlite3_open_v2
        // can return a handle even when opening fails, and that handle supplies the error text.
        std::unique_ptr<sqlite3, Closer> owner(raw);
        if (rc != SQLITE_OK) {
            throw kvDatabaseException(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
        }
        // busyTimeoutMs_ holds either the default or the last value given to SetBusyTimeout.
        sqlite3_busy_timeout(raw, busyTimeoutMs_);
        db_ = std::move(owner);
        // Each Connect gets a fresh cache. Statements from an earlier handle held only a weak
        // pointer to the old cache, so they finalize themselves.
        cache_ = std::make_shared<kvSQLiteStatementCache>();
    });
}

void kvSQLiteConnection::SetBusyTimeout(int ms) {
    // A negative value is stored as 0, which means no wait.
    busyTimeoutMs_ = ms < 0 ? 0 : ms;
    if (db_) sqlite3_busy_timeout(db_.get(), busyTimeoutMs_);
}

void kvSQLiteConnection::Disconnect() {
    cache_.reset();  // statements still out finalize themselves
    db_.reset();
}

bool kvSQLiteConnection::IsConnected() const { return db_ != nullptr; }

sqlite3* kvSQLiteConnection::Handle() const {
    if (!db_) throw kvDatabaseException("Method \"Connect\" must be executed first.");
    return db_.get();
}

std::unique_ptr<kvStatement> kvSQLiteConnection::PrepareStatement(const SecuredString& sql,
                                                                  bool addStatementToMessage) {
    // The statement receives cache_ as a weak pointer, so its prepared statement returns to the
    // cache only while this connection stays open.
    return std::make_unique<kvSQLiteStatement>(Handle(), sql, addStatementToMessage, cache_);
}

void kvSQLiteConnection::ExecuteScript(const SecuredString& script) {
    sqlite3* db = Handle();
    script.Use([&](std::string_view plain) {
        const std::string text(plain);
        char* raw = nullptr;
        // sqlite3_exec runs the script's statements in order and stops at the first one that
        // fails.
        const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &raw);
        // SQLite allocates the error text, and sqlite3_free releases it on every path, including
        // the throw below.
        std::unique_ptr<char, decltype(&sqlite3_free)> error(raw, &sqlite3_free);
        if (rc != SQLITE_OK) {
            throw kvDatabaseException(error ? error.get() : sqlite3_errmsg(db));
        }
    });
}

int kvSQLiteConnection::Changes() const { return db_ ? sqlite3_changes(db_.get()) : 0; }

// Autocommit is off only inside an explicitly begun transaction, so 0 means one is open.
bool kvSQLiteConnection::InTransaction() const { return db_ && sqlite3_get_autocommit(db_.get()) == 0; }

std::vector<std::string> kvSQLiteConnection::GetTables() {
    auto statement = PrepareStatement(SecuredString("SELECT name FROM sqlite_master WHERE type='table'"), false);
    // Binding an empty list resets the statement, which may come from the cache, and checks that
    // it has no placeholders.
    statement->Bind({});
    std::vector<std::string> names;
    kvStructure row;
    while (statement->Fetch(row)) names.push_back(row.ValueAt(0).AsText());
    return names;
}

std::vector<kvColumnInfo> kvSQLiteConnection::GetColumns(std::string_view table) {
    // The table-valued form of "PRAGMA table_info" takes the name as a bound value.
    auto statement =
        PrepareStatement(SecuredString("SELECT name, type, pk FROM pragma_table_info(?)"), false);
    // pk is 0 for a column outside the primary key, otherwise the column's 1-based position in the
    // key.
    statement->Bind({kvVariant(std::string(table))});
    std::vector<kvColumnInfo> columns;
    kvStructure row;
    while (statement->Fetch(row)) {
        columns.push_back({row.ValueAt(0).AsText(), row.ValueAt(1).AsText(), static_cast<int>(row.ValueAt(2).AsInteger())});
    }
    return columns;
}

}  // namespace vendrix
