/*
 * Routes each call to the engine connection. Statements are translated, wrapped in a SecuredString
 * and run inside kvGuarded. Column, type and key lists are cached per table in three maps that
 * ForgetSchema clears together. Open, Close, ExecuteScript and any statement whose first word is
 * CREATE, ALTER or DROP empty those caches. The maps use std::less<>, so a string_view finds its
 * table without building a string.
 */
#include "db/kvCDatabase.h"

#include <cctype>

#include "db/TranslateSQL.h"
#include "db/kvCDBException.h"
#include "db/kvGuarded.h"
#include "db/kvException.h"
#include "db/kvSQLiteConnection.h"
#include "db/kvText.h"

namespace vendrix {

kvCDatabase::kvCDatabase() = default;
kvCDatabase::~kvCDatabase() = default;

bool kvCDatabase::Open(const std::string& connect, int /*unused*/) {
    // A new connect string may name another file, so the cached schema must not carry over.
    ForgetSchema();
    if (!connection_) connection_ = std::make_unique<kvSQLiteConnection>();
    // Applied only after SetBusyTimeout has been called; -1 leaves the connection's own default in
    // place.
    if (busyTimeoutMs_ >= 0) static_cast<kvSQLiteConnection&>(*connection_).SetBusyTimeout(busyTimeoutMs_);
    // Kept enciphered; the connection receives the SecuredString, not plain text.
    connect_ = std::make_unique<SecuredString>(connect);
    kvGuarded([&] { connection_->Connect(*connect_); });
    return true;
}

void kvCDatabase::SetBusyTimeout(int ms) {
    // Negative values become 0, so once a timeout is set the -1 default is not restored.
    busyTimeoutMs_ = ms < 0 ? 0 : ms;
    if (connection_) static_cast<kvSQLiteConnection&>(*connection_).SetBusyTimeout(busyTimeoutMs_);
}

bool kvCDatabase::IsOpen() const { return connection_ && connection_->IsConnected(); }

void kvCDatabase::Close() {
    ForgetSchema();
    if (connection_) connection_->Disconnect();
}

void kvCDatabase::ForgetSchema() {
    columns_.clear();
    primary_keys_.clear();
    column_types_.clear();
}

bool kvCDatabase::InTransaction() const { return IsOpen() && connection_->InTransaction(); }

void kvCDatabase::ForgetSchemaIf(const std::string& sql) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string word;
    // Reads at most 8 letters after leading blanks and upper-cases them: "  create table t" gives
    // CREATE. A statement that starts with anything else, such as a comment, keeps the caches.
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])) && word.size() < 8) {
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    }
    if (word == "CREATE" || word == "ALTER" || word == "DROP") ForgetSchema();
}

kvDatabaseConnection& kvCDatabase::Connected() {
    if (!IsOpen()) throw kvCDBException("Method \"Connect\" must be executed first.");
    return *connection_;
}

int kvCDatabase::ExecuteSQL(const std::string& sql, bool keepQualifiers, const std::vector<kvVariant>& params) {
    // Unlike ExecuteWithParams, a closed database returns 0 here instead of throwing.
    if (!IsOpen()) return 0;
    ForgetSchemaIf(sql);
    return kvGuarded([&] { return connection_->ExecuteWithParams(SecuredString(TranslateSQL(sql, keepQualifiers)), params); });
}

int kvCDatabase::ExecuteWithParams(const std::string& sql, const std::vector<kvVariant>& params) {
    kvDatabaseConnection& connection = Connected();
    ForgetSchemaIf(sql);
    return kvGuarded([&] { return connection.ExecuteWithParams(SecuredString(TranslateSQL(sql, true)), params); });
}

std::unique_ptr<kvStatement> kvCDatabase::Query(const std::string& sql, const std::vector<kvVariant>& params) {
    kvDatabaseConnection& connection = Connected();
    return kvGuarded([&] {
        auto statement = connection.PrepareStatement(SecuredString(TranslateSQL(sql, true)), false);
        statement->Bind(params);
        return statement;
    });
}

void kvCDatabase::ExecuteScript(const std::string& script) {
    kvDatabaseConnection& connection = Connected();
    // Always forgets, because the script runs untranslated and may change any table.
    ForgetSchema();
    kvGuarded([&] { connection.ExecuteScript(SecuredString(script)); });
}

int kvCDatabase::Changes() const { return IsOpen() ? connection_->Changes() : 0; }

std::int64_t kvCDatabase::GetLastInsertKey() {
    // Throws only when no Open has made a connection object yet; the id itself comes from the
    // engine connection.
    if (!connection_) throw kvCDBException("Not connected to database.");
    return kvGuarded([&] { return connection_->GetLastInsertKey(); });
}

std::vector<std::string> kvCDatabase::GetTables() {
    kvDatabaseConnection& connection = Connected();
    return kvGuarded([&] { return connection.GetTables(); });
}

std::vector<kvColumnInfo> kvCDatabase::GetColumns(std::string_view table) {
    kvDatabaseConnection& connection = Connected();
    if (const auto it = columns_.find(table); it != columns_.end()) return it->second;
    std::vector<kvColumnInfo> columns = kvGuarded([&] { return connection.GetColumns(table); });
    // An unknown table has no columns; it is not kept, so a table made later is seen.
    if (!columns.empty()) columns_.emplace(std::string(table), columns);
    return columns;
}

std::shared_ptr<const kvCDatabase::ColumnTypes> kvCDatabase::GetColumnTypes(std::string_view table) {
    if (const auto it = column_types_.find(table); it != column_types_.end()) return it->second;
    auto types = std::make_shared<ColumnTypes>();
    // Keys are lower-cased, so a column "Amount" declared DECIMAL is found as "amount". On a cache
    // miss, GetColumns throws when the database is not open.
    for (const auto& c : GetColumns(table)) (*types)[kvtext::LowerCase(c.name)] = c.type;
    // Kept only when the table was found, as the column list itself.
    if (!types->empty()) column_types_.emplace(std::string(table), types);
    return types;
}

std::vector<std::string> kvCDatabase::GetPrimaryKey(std::string_view table) {
    kvDatabaseConnection& connection = Connected();
    if (const auto it = primary_keys_.find(table); it != primary_keys_.end()) return it->second;
    std::vector<std::string> key = kvGuarded([&] { return connection.GetPrimaryKey(table); });
    // A table without a primary key gives an empty list, which is not kept, so each call asks the
    // engine again.
    if (!key.empty()) primary_keys_.emplace(std::string(table), key);
    return key;
}

}  // namespace vendrix
