#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/SecuredString.h"
#include "db/kvStatement.h"
#include "db/kvVariant.h"

namespace vendrix {

// One column as the schema declares it.
struct kvColumnInfo {
    std::string name;
    std::string type;    // declared type as written, e.g. "money", "varchar (50)"
    int primaryKey = 0;  // position in the primary key, 0 when not part of it
};

// Abstract engine connection. SQL handed in is already in the engine's dialect (kvCDatabase
// translates). All failures throw kvDatabaseException with the engine's message; the public
// classes convert it. No locks: one connection (and everything made from it) per thread.
class kvDatabaseConnection {
public:
    enum class DatabaseType { Unspecified = 0, SqlServer = 1, MySql = 2, SQLite = 3 };

    virtual ~kvDatabaseConnection() = default;

    // Key of the last inserted row, by database type.
    virtual std::int64_t GetLastInsertKey();
    virtual void Connect(const SecuredString& connectString) = 0;
    virtual void Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    virtual void BeginTransaction();
    virtual void CommitTransaction();
    virtual void RollbackTransaction();

    // Prepares one statement. With addStatementToMessage a preparation failure reads
    // "<message>\r\nSQL STATEMENT\r\n<statement>".
    virtual std::unique_ptr<kvStatement> PrepareStatement(const SecuredString& sql, bool addStatementToMessage) = 0;
    // Runs a script of several statements in one call (schema creation); no parameters.
    virtual void ExecuteScript(const SecuredString& script) = 0;
    // Rows changed by the last INSERT, UPDATE or DELETE; 0 when not connected.
    virtual int Changes() const = 0;
    // True while an explicit transaction is open (the engine may end one by itself on some errors).
    virtual bool InTransaction() const { return false; }

    virtual std::vector<std::string> GetTables() = 0;
    virtual std::vector<kvColumnInfo> GetColumns(std::string_view table) = 0;
    virtual std::string GetRowIdName() const = 0;

    // Runs one statement with no parameters / with bound parameters to its end; returns Changes().
    int Execute(const SecuredString& sql);
    int ExecuteWithParams(const SecuredString& sql, const std::vector<kvVariant>& params);
    // Names of the table's primary-key columns, in key order.
    std::vector<std::string> GetPrimaryKey(std::string_view table);

    DatabaseType GetDatabaseType() const { return type_; }

protected:
    explicit kvDatabaseConnection(DatabaseType type) : type_(type) {}

private:
    DatabaseType type_;
};

}  // namespace vendrix
