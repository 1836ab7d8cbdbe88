#include "db/kvCDatabase.h"

#include "db/TranslateSQL.h"
#include "db/kvCDBException.h"
#include "db/kvGuarded.h"
#include "db/kvException.h"
#include "db/kvSQLiteConnection.h"

namespace vendrix {

kvCDatabase::kvCDatabase() = default;
kvCDatabase::~kvCDatabase() = default;

bool kvCDatabase::Open(const std::string& connect, int /*unused*/) {
    if (!connection_) connection_ = std::make_unique<kvSQLiteConnection>();
    connect_ = std::make_unique<SecuredString>(connect);
    kvGuarded([&] { connection_->Connect(*connect_); });
    return true;
}

bool kvCDatabase::IsOpen() const { return connection_ && connection_->IsConnected(); }

void kvCDatabase::Close() {
    if (connection_) connection_->Disconnect();
}

kvDatabaseConnection& kvCDatabase::Connected() {
    if (!IsOpen()) throw kvCDBException("Method \"Connect\" must be executed first.");
    return *connection_;
}

int kvCDatabase::ExecuteSQL(const std::string& sql, bool keepQualifiers, const std::vector<kvVariant>& params) {
    if (!IsOpen()) return 0;
    return kvGuarded([&] { return connection_->ExecuteWithParams(SecuredString(TranslateSQL(sql, keepQualifiers)), params); });
}

int kvCDatabase::ExecuteWithParams(const std::string& sql, const std::vector<kvVariant>& params) {
    kvDatabaseConnection& connection = Connected();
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
    kvGuarded([&] { connection.ExecuteScript(SecuredString(script)); });
}

int kvCDatabase::Changes() const { return IsOpen() ? connection_->Changes() : 0; }

std::int64_t kvCDatabase::GetLastInsertKey() {
    if (!connection_) throw kvCDBException("Not connected to database.");
    return kvGuarded([&] { return connection_->GetLastInsertKey(); });
}

std::vector<std::string> kvCDatabase::GetTables() {
    kvDatabaseConnection& connection = Connected();
    return kvGuarded([&] { return connection.GetTables(); });
}

std::vector<kvColumnInfo> kvCDatabase::GetColumns(std::string_view table) {
    kvDatabaseConnection& connection = Connected();
    return kvGuarded([&] { return connection.GetColumns(table); });
}

std::vector<std::string> kvCDatabase::GetPrimaryKey(std::string_view table) {
    kvDatabaseConnection& connection = Connected();
    return kvGuarded([&] { return connection.GetPrimaryKey(table); });
}

}  // namespace vendrix
