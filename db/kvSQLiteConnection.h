#pragma once
#include <memory>

#include "db/kvDatabaseConnection.h"
#include "db/kvSQLiteStatementCache.h"

struct sqlite3;

namespace vendrix {

// The SQLite engine connection and sole owner of its sqlite3 handle. The file is opened
// read-write (created when missing) with a busy time-out: a statement that meets another
// connection's lock waits for it up to that time (kDefaultBusyTimeoutMs unless set otherwise
// before Connect) and only then fails with SQLite's "database is locked", which is thrown like
// every other failure. A reader therefore never makes the batch writer's commit fail outright.
// One thread per connection; statements it made must be destroyed
// first (the handle is closed with sqlite3_close_v2, so a stray statement cannot leave it
// dangling). Prepared statements are kept for reuse (kvSQLiteStatementCache) until Disconnect.
class kvSQLiteConnection final : public kvDatabaseConnection {
public:
    kvSQLiteConnection();
    ~kvSQLiteConnection() override;
    kvSQLiteConnection(const kvSQLiteConnection&) = delete;
    kvSQLiteConnection& operator=(const kvSQLiteConnection&) = delete;

    static constexpr int kDefaultBusyTimeoutMs = 5000;

    void Connect(const SecuredString& connectString) override;  // a file path
    // Applies to the next Connect and to the open handle; 0 disables the wait.
    void SetBusyTimeout(int ms);
    void Disconnect() override;
    bool IsConnected() const override;

    std::unique_ptr<kvStatement> PrepareStatement(const SecuredString& sql, bool addStatementToMessage) override;
    void ExecuteScript(const SecuredString& script) override;
    int Changes() const override;
    bool InTransaction() const override;

    std::vector<std::string> GetTables() override;
    std::vector<kvColumnInfo> GetColumns(std::string_view table) override;
    std::string GetRowIdName() const override { return "rowid"; }

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    sqlite3* Handle() const;  // throws when not connected

    std::unique_ptr<sqlite3, Closer> db_;
    // Declared after db_: destroyed (its statements finalized) before the handle is closed.
    std::shared_ptr<kvSQLiteStatementCache> cache_;
    int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
};

}  // namespace vendrix
