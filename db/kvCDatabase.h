#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/SecuredString.h"
#include "db/kvDatabaseConnection.h"
#include "db/kvStatement.h"
#include "db/kvVariant.h"

namespace vendrix {

// The database handle application code holds: owns its engine connection (a kvSQLiteConnection,
// made on the first Open) and the connect string (kept enciphered).
//
// Thread contract: no locks. A kvCDatabase, the recordsets on it and the statements it makes
// belong to the one thread that opened it; another thread that needs the file opens its own
// kvCDatabase (SQLite's file locking arbitrates between connections). It must outlive every
// recordset made on it.
//
// Failures throw kvCDBException with SQLite's message; nothing else escapes.
// Statements are translated (TranslateSQL) before they reach SQLite. Values that come from a
// request must travel as bound parameters ("?" plus a kvVariant), never formatted into the text.
class kvCDatabase {
public:
    kvCDatabase();
    ~kvCDatabase();
    kvCDatabase(const kvCDatabase&) = delete;
    kvCDatabase& operator=(const kvCDatabase&) = delete;

    // Connects to the SQLite file `connect` (created when missing; its directory must exist).
    // Reconnects when already open. `unused` is accepted for the callers' habit of passing 8.
    // Returns true; throws kvCDBException when the file cannot be opened.
    bool Open(const std::string& connect, int unused = 8);
    bool IsOpen() const;
    void Close();
    // How long a statement waits for another connection's lock before it fails with "database
    // is locked" (default kvSQLiteConnection::kDefaultBusyTimeoutMs). Kept across Open/Close.
    void SetBusyTimeout(int ms);

    // Translates `sql` (keepQualifiers as in TranslateSQL) and runs it to its end with the given
    // parameters. Returns the number of rows changed; 0 without running anything when the
    // database is not open. The system's own UPDATE/DELETE statements pass keepQualifiers false.
    int ExecuteSQL(const std::string& sql, bool keepQualifiers, const std::vector<kvVariant>& params = {});
    // As ExecuteSQL with keepQualifiers set (the recordset's statements). Throws when not open.
    int ExecuteWithParams(const std::string& sql, const std::vector<kvVariant>& params);
    // Runs a multi-statement script as it stands (no translation, no parameters): the schema.
    void ExecuteScript(const std::string& script);

    int Changes() const;  // rows changed by the last statement; 0 when not open
    bool InTransaction() const;  // an explicit transaction is open
    std::int64_t GetLastInsertKey();
    std::vector<std::string> GetTables();
    // Column and key lists are read from the engine once per table and kept until the schema may
    // have changed (a script, a CREATE/ALTER/DROP statement, Open or Close): every recordset
    // Open needs them, and the batch writer opens one for each row it writes.
    std::vector<kvColumnInfo> GetColumns(std::string_view table);
    std::vector<std::string> GetPrimaryKey(std::string_view table);

    // The engine connection, for code that needs an operation not wrapped here. Its calls throw
    // kvDatabaseException, not kvCDBException. Null before the first Open.
    kvDatabaseConnection* Connection() { return connection_.get(); }

private:
    friend class kvCRecordset;

    // Translates (keepQualifiers set), prepares and binds a query for the recordset to fetch
    // from (the statement's own calls throw kvDatabaseException). Throws when not open.
    std::unique_ptr<kvStatement> Query(const std::string& sql, const std::vector<kvVariant>& params);
    kvDatabaseConnection& Connected();  // throws kvCDBException when not open

    // Lower-case column name -> declared type, kept with the column list: every recordset open
    // looks its money columns up here instead of building the map again.
    using ColumnTypes = std::map<std::string, std::string, std::less<>>;
    std::shared_ptr<const ColumnTypes> GetColumnTypes(std::string_view table);

    void ForgetSchema();
    void ForgetSchemaIf(const std::string& sql);  // when `sql` may change a table

    std::unique_ptr<kvDatabaseConnection> connection_;
    std::unique_ptr<SecuredString> connect_;
    int busyTimeoutMs_ = -1;  // -1: the connection's default
    std::map<std::string, std::vector<kvColumnInfo>, std::less<>> columns_;
    std::map<std::string, std::vector<std::string>, std::less<>> primary_keys_;
    std::map<std::string, std::shared_ptr<const ColumnTypes>, std::less<>> column_types_;
};

}  // namespace vendrix
