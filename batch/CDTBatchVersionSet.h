#pragma once
#include <cstdint>
#include <string>

#include "db/kvCRecordset.h"

namespace vendrix {

// The VERSION table: Id, Name, Release. Rows are written by the schema scripts; the server reads
// DB_STAMP and adds and removes the transient DB_SCRATCH row.
// Thread contract: as kvCRecordset (one thread, the owner of the database object).
class CDTBatchVersionSet : public kvCRecordset {
public:
    // `connect` is the file opened when `database` is not open yet; empty means the process-wide
    // database path (DatabasePath()).
    explicit CDTBatchVersionSet(kvCDatabase* database, std::string connect = {});

    std::int32_t m_Id = 0;
    std::string m_Name;
    std::string m_Release;

protected:
    std::string GetDefaultConnect() override;
    std::string GetDefaultSQL() override { return "[VERSION]"; }
    void DoFieldExchange(kvFieldExchange* pFX) override;

private:
    std::string connect_;
};

}  // namespace vendrix
