#pragma once
#include "db/kvException.h"

namespace vendrix {

// Thrown by the connection classes with SQLite's own message (or one of the connection's fixed
// texts). Internal to the record-access layer; see kvCDBException for what callers see.
class kvDatabaseException : public kvException {
public:
    using kvException::kvException;
};

}  // namespace vendrix
