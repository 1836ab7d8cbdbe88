#pragma once
#include <vector>

#include "db/kvStructure.h"
#include "db/kvVariant.h"

namespace vendrix {

// One prepared statement of a connection, owned by whoever runs it (a recordset keeps one open
// while it walks a direct-SQL result). Belongs to the thread that owns the connection; must be
// destroyed before the connection object that made it. Failures throw kvDatabaseException.
class kvStatement {
public:
    virtual ~kvStatement() = default;

    // Resets the statement and binds the values to its "?" placeholders in order (Empty binds
    // NULL, DateTime binds "%Y-%m-%d %H:%M:%S" text). The number of values must equal the number
    // of placeholders.
    virtual void Bind(const std::vector<kvVariant>& params) = 0;
    // Steps once: true with the next row in `row`; false (row cleared) once the statement has
    // finished. Any other step result throws with SQLite's message; nothing is retried.
    virtual bool Fetch(kvStructure& row) = 0;
    // Steps to the end, ignoring any rows.
    virtual void Run() = 0;
    // Ends a half-read query so that it holds no lock on the file.
    virtual void Reset() = 0;
};

}  // namespace vendrix
