#include "db/kvSQLiteStatementCache.h"

#include <sqlite3.h>

#include <functional>

namespace vendrix {

kvSQLiteStatementCache::~kvSQLiteStatementCache() {
    for (const Idle& idle : idle_) sqlite3_finalize(idle.statement);
}

kvSQLiteStatementCache::Key kvSQLiteStatementCache::KeyOf(std::string_view sql) {
    return Key{std::hash<std::string_view>{}(sql), sql.size()};
}

sqlite3_stmt* kvSQLiteStatementCache::Take(std::string_view sql) {
    const Key key = KeyOf(sql);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key.hash != key.hash || it->key.length != key.length) continue;
        // SQLite keeps the text up to the end of the one statement; what follows it in `sql`
        // can only be blanks and ";" (the statement checks that when it first prepares it).
        const char* kept = sqlite3_sql(it->statement);
        if (kept == nullptr || sql.substr(0, std::string_view(kept).size()) != kept) continue;
        sqlite3_stmt* statement = it->statement;
        idle_.erase(std::next(it).base());
        return statement;
    }
    return nullptr;
}

void kvSQLiteStatementCache::Give(Key key, sqlite3_stmt* statement) noexcept {
    if (statement == nullptr) return;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    try {
        idle_.push_back(Idle{key, statement});
    } catch (...) {  // called from destructors: no room only means no reuse
        sqlite3_finalize(statement);
        return;
    }
    if (idle_.size() > kMaxIdle) {
        sqlite3_finalize(idle_.front().statement);
        idle_.erase(idle_.begin());
    }
}

}  // namespace vendrix
