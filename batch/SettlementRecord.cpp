/*
 * Keeps in SETTLEMENT a record of the open BATCH rows that a settlement covers and how far it has
 * got. Start replaces the record in one immediate transaction. The Mark calls move every row to
 * the same Accepted value, so Read's min(Accepted) reports the state of the whole record.
 * HostMayHold tells whether one batch row has reached a stage where the host may already hold it,
 * and Clear removes the record.
 */
#include "batch/SettlementRecord.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/kvCDBException.h"
#include "db/kvCRecordset.h"
#include "db/kvVariant.h"

namespace vendrix {

void SettlementRecord::Start(kvCDatabase& database, int batchNumber) {
    char number[16];
    // Batch 7 is stored as "007"; numbers above 999 keep all their digits.
    std::snprintf(number, sizeof number, "%03d", batchNumber);
    // IMMEDIATE takes the write lock before the delete, so the old record is removed and the new
    // one written in one commit, with no other writer in between.
    database.ExecuteSQL("BEGIN IMMEDIATE", true);
    try {
        database.ExecuteSQL("DELETE FROM SETTLEMENT", true);
        // Held rows and closed rows are left out; every copied row starts at 0.
        database.ExecuteSQL("INSERT INTO SETTLEMENT (Id, BatchNo, Accepted) "
                            "SELECT Id, ?, 0 FROM BATCH WHERE IsOpen = 1 AND IsHeld = 0",
                            true, {kvVariant(number)});
        database.ExecuteSQL("COMMIT", true);
    } catch (const kvCDBException&) {
        try {
            // The rollback runs only if the failure left the transaction open; the original error
            // is then rethrown.
            if (database.InTransaction()) database.ExecuteSQL("ROLLBACK", true);
        } catch (const kvCDBException&) {
            // the failure already ended the transaction
        }
        throw;
    }
}

namespace {

// SETTLEMENT.Accepted: 0 started, 1 accepted, 2 trailer sent and not answered.
constexpr int kStarted = 0;
constexpr int kAccepted = 1;
constexpr int kTrailerSent = 2;

void Mark(kvCDatabase& database, int value, const char* what) {
    // Every row is updated, not a single batch; when no row exists there is no settlement to mark,
    // so it throws.
    database.ExecuteSQL("UPDATE SETTLEMENT SET Accepted = ?", true, {kvVariant(value)});
    if (database.Changes() == 0) throw kvCDBException(std::string("There is no settlement record to mark ") + what);
}

}  // namespace

void SettlementRecord::MarkAccepted(kvCDatabase& database) { Mark(database, kAccepted, "accepted."); }

void SettlementRecord::MarkTrailerSent(kvCDatabase& database) { Mark(database, kTrailerSent, "sent."); }

void SettlementRecord::MarkStarted(kvCDatabase& database) { Mark(database, kStarted, "started."); }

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
    // With no rows, the other fields keep their defaults.
    if (pending.rows == 0) return pending;
    pending.batchNumber = std::atoi(batchNo.c_str());
    // Any value other than 1 or 2, including 0, reads as Started.
    switch (std::atoi(accepted.c_str())) {
        case kAccepted: pending.state = State::Accepted; break;
        case kTrailerSent: pending.state = State::TrailerSent; break;
        default: pending.state = State::Started; break;
    }
    return pending;
}

bool SettlementRecord::HostMayHold(kvCDatabase& database, std::int32_t batchId) {
    kvCRecordset set(&database);
    // True when that row is in the record with state accepted or trailer sent.
    if (!set.OpenSQL("SELECT count(*) AS [Count] FROM SETTLEMENT WHERE Id = ? AND Accepted IN (?, ?)",
                     {kvVariant(batchId), kvVariant(kAccepted), kvVariant(kTrailerSent)})) {
        throw kvCDBException("The database is not open.");
    }
    std::string count;
    set.GetFieldValue("Count", count);
    set.Close();
    return std::atoi(count.c_str()) != 0;
}

void SettlementRecord::Clear(kvCDatabase& database) { database.ExecuteSQL("DELETE FROM SETTLEMENT", true); }

}  // namespace vendrix
