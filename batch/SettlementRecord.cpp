#include "batch/SettlementRecord.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "db/kvCDBException.h"
#include "db/kvCRecordset.h"
#include "db/kvVariant.h"

namespace vendrix {

void SettlementRecord::Start(kvCDatabase& database, int batchNumber) {
    char number[16];
    std::snprintf(number, sizeof number, "%03d", batchNumber);
    database.ExecuteSQL("BEGIN IMMEDIATE", true);
    try {
        database.ExecuteSQL("DELETE FROM SETTLEMENT", true);
        database.ExecuteSQL("INSERT INTO SETTLEMENT (Id, BatchNo, Accepted) "
                            "SELECT Id, ?, 0 FROM BATCH WHERE IsOpen = 1 AND IsHeld = 0",
                            true, {kvVariant(number)});
        database.ExecuteSQL("COMMIT", true);
    } catch (const kvCDBException&) {
        try {
            if (database.InTransaction()) database.ExecuteSQL("ROLLBACK", true);
        } catch (const kvCDBException&) {
            // the failure already ended the transaction
        }
        throw;
    }
}

void SettlementRecord::MarkAccepted(kvCDatabase& database) {
    database.ExecuteSQL("UPDATE SETTLEMENT SET Accepted = 1", true);
    if (database.Changes() == 0) throw kvCDBException("There is no settlement record to mark accepted.");
}

SettlementRecord::Pending SettlementRecord::Read(kvCDatabase& database) {
    kvCRecordset set(&database);
    if (!set.OpenSQL("SELECT count(*) AS [Rows], max(BatchNo) AS [BatchNo], min(Accepted) AS [Accepted] "
                     "FROM SETTLEMENT")) {
        throw kvCDBException("The database is not open.");
    }
    std::string rows, batchNo, accepted;
    set.GetFieldValue("Rows", rows);
    set.GetFieldValue("BatchNo", batchNo);
    set.GetFieldValue("Accepted", accepted);
    set.Close();
    Pending pending;
    pending.rows = std::atoi(rows.c_str());
    if (pending.rows == 0) return pending;
    pending.batchNumber = std::atoi(batchNo.c_str());
    pending.state = std::atoi(accepted.c_str()) == 1 ? State::Accepted : State::Started;
    return pending;
}

void SettlementRecord::Clear(kvCDatabase& database) { database.ExecuteSQL("DELETE FROM SETTLEMENT", true); }

}  // namespace vendrix
