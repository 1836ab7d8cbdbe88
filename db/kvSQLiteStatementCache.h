#pragma once
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

struct sqlite3_stmt;

namespace vendrix {

// Idle prepared statements of one SQLite connection, kept for the next statement with the same
// text: the batch writer runs the same few statements for every sale, and preparing them again
// (parsing and planning) cost more than running them. Owned by kvSQLiteConnection; a statement
// it made gives its sqlite3_stmt back here on destruction while the connection is still open.
// Only the hash and length of a text are kept beside the statement; SQLite holds the text.
//
// Thread contract: none of its own; it belongs to the connection's one thread.
class kvSQLiteStatementCache {
public:
    static constexpr std::size_t kMaxIdle = 32;

    // The one owner of a prepared statement, finalized when it goes.
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;

    kvSQLiteStatementCache() = default;
    ~kvSQLiteStatementCache() = default;  // finalizes every idle statement
    kvSQLiteStatementCache(const kvSQLiteStatementCache&) = delete;
    kvSQLiteStatementCache& operator=(const kvSQLiteStatementCache&) = delete;

    // What is kept of a statement's text.
    struct Key {
        std::size_t hash = 0;
        std::size_t length = 0;
    };
    static Key KeyOf(std::string_view sql);

    // An idle statement prepared from exactly `sql`, now the caller's; null when none.
    StatementPtr Take(std::string_view sql);
    // Takes `statement` (prepared from the text of `key`) back: reset, bindings cleared, kept
    // for Take. The least recently given is finalized when more than kMaxIdle are idle.
    void Give(Key key, StatementPtr statement) noexcept;
    std::size_t IdleCount() const { return idle_.size(); }

private:
    struct Idle {
        Key key;
        StatementPtr statement;
    };
    std::vector<Idle> idle_;  // least recently given first
};

}  // namespace vendrix
