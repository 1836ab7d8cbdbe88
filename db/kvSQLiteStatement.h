#pragma once
#include <memory>

#include "db/SecuredString.h"
#include "db/kvSQLiteStatementCache.h"
#include "db/kvStatement.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vendrix {

// Sole owner of one sqlite3_stmt while it lives. Made by kvSQLiteConnection; the SQL text is
// kept enciphered and deciphered only to prepare it. One statement per call: text after the
// first statement (other than blanks and ";") is refused rather than silently dropped. On
// destruction the prepared statement goes back to its connection's cache while the connection
// is open (it is finalized otherwise), so the same text is not prepared again.
class kvSQLiteStatement final : public kvStatement {
public:
    // Takes an idle statement of the same text from `cache`, or prepares `sql` on `db` (not
    // owned; must stay open while this object lives). `cache` may be empty.
    kvSQLiteStatement(sqlite3* db, SecuredString sql, bool addStatementToMessage,
                      std::weak_ptr<kvSQLiteStatementCache> cache = {});
    ~kvSQLiteStatement() override;
    kvSQLiteStatement(const kvSQLiteStatement&) = delete;
    kvSQLiteStatement& operator=(const kvSQLiteStatement&) = delete;

    void Bind(const std::vector<kvVariant>& params) override;
    bool Fetch(kvStructure& row) override;
    void Run() override;
    void Reset() override;

private:
    // SQLITE_ROW -> true, SQLITE_DONE -> false, anything else throws.
    bool Step();
    [[noreturn]] void Fail();

    sqlite3* db_;
    kvSQLiteStatementCache::StatementPtr statement_;
    SecuredString sql_;
    std::weak_ptr<kvSQLiteStatementCache> cache_;
    kvSQLiteStatementCache::Key key_;
};

}  // namespace vendrix
