/*
 * Shared helpers of the engine connection, built on the engine's PrepareStatement, Changes and
 * GetColumns. Statements are prepared, bound and run through ExecuteWithParams, and transactions
 * are plain SQL through Execute. GetLastInsertKey picks its query by database type, and
 * GetPrimaryKey orders key columns by their key position.
 */
#include "db/kvDatabaseConnection.h"

#include <algorithm>

#include "db/kvDatabaseException.h"

namespace vendrix {

std::int64_t kvDatabaseConnection::GetLastInsertKey() {
    if (!IsConnected()) throw kvDatabaseException("Not connected to database.");
    const char* query = nullptr;
    // Unspecified throws before any statement is prepared.
    switch (type_) {
        case DatabaseType::SqlServer: query = "SELECT @@IDENTITY"; break;
        case DatabaseType::MySql: query = "SELECT LAST_INSERT_ID()"; break;
        case DatabaseType::SQLite: query = "SELECT last_insert_rowid()"; break;
        case DatabaseType::Unspecified: throw kvDatabaseException("No database type specified.");
    }
    auto statement = PrepareStatement(SecuredString(query), false);
    statement->Bind({});
    kvStructure row;
    // Accepted only as a single column holding an integer or text made only of digits. Example:
    // "42" is returned as 42, while "-1", empty text or NULL fall through to the throw.
    if (statement->Fetch(row) && row.Size() == 1) {
        const kvVariant& v = row.ValueAt(0);
        if (v.GetType() == kvVariant::Type::Integer) return v.AsInteger();
        if (v.GetType() == kvVariant::Type::String) {
            const std::string text = v.AsText();
            if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return v.AsInteger();
            }
        }
    }
    throw kvDatabaseException("Failed to get the last insert key.");
}

void kvDatabaseConnection::BeginTransaction() { Execute(SecuredString("begin transaction")); }
void kvDatabaseConnection::CommitTransaction() { Execute(SecuredString("commit transaction")); }
void kvDatabaseConnection::RollbackTransaction() { Execute(SecuredString("rollback transaction")); }

int kvDatabaseConnection::Execute(const SecuredString& sql) { return ExecuteWithParams(sql, {}); }

// Returns Changes() after the run, so a statement that changes no rows reports whatever count the
// last INSERT, UPDATE or DELETE left.
int kvDatabaseConnection::ExecuteWithParams(const SecuredString& sql, const std::vector<kvVariant>& params) {
    auto statement = PrepareStatement(sql, false);
    statement->Bind(params);
    statement->Run();
    return Changes();
}

std::vector<std::string> kvDatabaseConnection::GetPrimaryKey(std::string_view table) {
    std::vector<kvColumnInfo> columns = GetColumns(table);
    std::vector<kvColumnInfo> keys;
    for (auto& c : columns) {
        if (c.primaryKey > 0) keys.push_back(std::move(c));
    }
    // Example: columns A (position 2), B (0) and C (1) give {"C","A"}. A table with no key gives
    // an empty list.
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.primaryKey < b.primaryKey; });
    std::vector<std::string> names;
    for (auto& k : keys) names.push_back(std::move(k.name));
    return names;
}

}  // namespace vendrix
