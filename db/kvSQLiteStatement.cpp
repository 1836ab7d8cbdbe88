/*
 * Wraps one sqlite3_stmt, taken from the connection's cache or freshly prepared, and returns it to
 * that cache on destruction. The constructor deciphers the SQL only inside SecuredString::Use and
 * computes the cache key. When it prepares a statement, it refuses empty text and trailing
 * statements. Bind resets, clears and rebinds by position. Fetch and Run step through Step, which
 * throws via Fail after resetting the statement so it can be used again.
 */
#include "db/kvSQLiteStatement.h"

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "db/kvDatabaseException.h"
#include "db/kvDate.h"

namespace vendrix {

kvSQLiteStatement::kvSQLiteStatement(sqlite3* db, SecuredString sql, bool addStatementToMessage,
                                     std::weak_ptr<kvSQLiteStatementCache> cache)
    : db_(db), sql_(std::move(sql)), cache_(std::move(cache)) {
    if (db_ == nullptr) throw kvDatabaseException("Method \"Connect\" must be executed first.");
    sql_.Use([&](std::string_view plain) {
        key_ = kvSQLiteStatementCache::KeyOf(plain);
        // A cached statement passed the trailing-text check when it was first prepared, so it is
        // returned without the checks below.
        if (const auto kept = cache_.lock()) {
            statement_ = kept->Take(plain);
            if (statement_) return;
        }
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept long; it is asked for
        // only when a cache can keep the statement.
        const unsigned flags = cache_.expired() ? 0u : static_cast<unsigned>(SQLITE_PREPARE_PERSISTENT);
        int rc = sqlite3_prepare_v3(db_, plain.data(), static_cast<int>(plain.size()), flags, &raw, &tail);
        // The statement is owned before rc is checked, so nothing is left unfinalized when the
        // throw follows.
        statement_.reset(raw);
        if (rc != SQLITE_OK) {
            std::string message = sqlite3_errmsg(db_);
            if (addStatementToMessage) message += "\r\nSQL STATEMENT\r\n" + std::string(plain);
            throw kvDatabaseException(message);
        }
        // SQLite returns OK with a null statement when the text holds only blanks or comments.
        if (!statement_) throw kvDatabaseException("The SQL statement is empty.");
        const char* end = plain.data() + plain.size();
        // tail points just past the first statement. Anything left other than whitespace and ';'
        // means a second statement, so "SELECT 1; SELECT 2" is refused.
        for (const char* p = tail; p != nullptr && p < end; ++p) {
            if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') {
                throw kvDatabaseException("Only one SQL statement may be executed at a time.");
            }
        }
    });
}

kvSQLiteStatement::~kvSQLiteStatement() {
    // When the connection is gone the lock fails, and statement_ finalizes itself through its
    // deleter.
    if (const auto kept = cache_.lock()) kept->Give(key_, std::move(statement_));
}

void kvSQLiteStatement::Fail() {
    // The message is copied before sqlite3_reset, because the reset can change the connection's
    // error state.
    std::string message = sqlite3_errmsg(db_);
    sqlite3_reset(statement_.get());
    throw kvDatabaseException(message);
}

void kvSQLiteStatement::Bind(const std::vector<kvVariant>& params) {
    sqlite3_stmt* s = statement_.get();
    // Resetting first lets a half-read or finished statement be bound again; clearing drops values
    // from its previous use.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    const int expected = sqlite3_bind_parameter_count(s);
    // A count mismatch throws before anything is bound; two placeholders with three values is
    // refused.
    if (expected != static_cast<int>(params.size())) {
        throw kvDatabaseException("The statement has " + std::to_string(expected) + " parameter(s) but " +
                                  std::to_string(params.size()) + " value(s) were given.");
    }
    for (int i = 0; i < expected; ++i) {
        const kvVariant& v = params[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        switch (v.GetType()) {
            // SQLite numbers placeholders from 1, hence i + 1.
            case kvVariant::Type::Empty: rc = sqlite3_bind_null(s, i + 1); break;
            case kvVariant::Type::Integer: rc = sqlite3_bind_int64(s, i + 1, v.AsInteger()); break;
            case kvVariant::Type::Double: rc = sqlite3_bind_double(s, i + 1, v.AsDouble()); break;
            case kvVariant::Type::String:
            // DateTime binds the variant's text form, like String.
            case kvVariant::Type::DateTime: {
                const std::string text = v.AsText();
                // SQLITE_TRANSIENT makes SQLite copy the text, because the local string ends with
                // this block.
                rc = sqlite3_bind_text(s, i + 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
                break;
            }
        }
        if (rc != SQLITE_OK) Fail();
    }
}

bool kvSQLiteStatement::Step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Fail is [[noreturn]], so control never reaches the end of the function.
    Fail();
}

bool kvSQLiteStatement::Fetch(kvStructure& row) {
    // The row is cleared first, so a false return leaves it empty.
    row.Clear();
    if (!Step()) return false;
    sqlite3_stmt* s = statement_.get();
    const int count = sqlite3_column_count(s);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(s, i);
        kvVariant value;
        switch (sqlite3_column_type(s, i)) {
            case SQLITE_INTEGER: value = kvVariant(static_cast<std::int64_t>(sqlite3_column_int64(s, i))); break;
            case SQLITE_FLOAT: value = kvVariant(sqlite3_column_double(s, i)); break;
            case SQLITE_TEXT:
            // Text and blobs both become strings of exactly the reported byte count, so embedded
            // zero bytes are kept; a null pointer gives an empty string.
            case SQLITE_BLOB: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(s, i));
                const int size = sqlite3_column_bytes(s, i);
                value = kvVariant(std::string(data != nullptr ? data : "", data != nullptr ? static_cast<std::size_t>(size) : 0));
                break;
            }
            default: break;  // NULL stays Empty
        }
        // Columns are added under their result names, in result order.
        row.Add(name != nullptr ? name : "", std::move(value));
    }
    return true;
}

void kvSQLiteStatement::Run() {
    // Each row is stepped over and discarded; an error throws from Step.
    while (Step()) {
    }
}

void kvSQLiteStatement::Reset() { sqlite3_reset(statement_.get()); }

}  // namespace vendrix
