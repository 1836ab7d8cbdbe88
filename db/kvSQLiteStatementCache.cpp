#include "db/kvSQLiteStatementCache.h"

#include <sqlite3.h>

#include <functional>
#include <utility>

namespace vendrix {

void kvSQLiteStatementCache::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

kvSQLiteStatementCache::Key kvSQLiteStatementCache::KeyOf(std::string_view sql) {
    return Key{std::hash<std::string_view>{}(sql), sql.size()};
}

kvSQLiteStatementCache::StatementPtr kvSQLiteStatementCache::Take(std::string_view sql) {
    const Key key = KeyOf(sql);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key.hash != key.hash || it->key.length != key.length) continue;
        // SQLite keeps the text up to the end of the one statement; what follows it in `sql`
        // can only be blanks and ";" (the statement checks that when it first prepares it).
        const char* kept = sqlite3_sql(it->statement.get());
        if (kept == nullptr || sql.substr(0, std::string_view(kept).size()) != kept) continue;
        StatementPtr statement = std::move(it->statement);
        idle_.erase(std::next(it).base());
        return statement;
    }
    return nullptr;
}

void kvSQLiteStatementCache::Give(Key key, StatementPtr statement) noexcept {
    if (!statement) return;
    sqlite3_reset(statement.get());
    sqlite3_clear_bindings(statement.get());
    try {
        idle_.push_back(Idle{key, std::move(statement)});
    } catch (...) {  // called from destructors: no room only means no reuse (finalized here)
        return;
    }
    if (idle_.size() > kMaxIdle) idle_.erase(idle_.begin());
}

}  // namespace vendrix
