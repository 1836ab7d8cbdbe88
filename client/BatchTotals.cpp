/*
 * Opens its own connection to the batch database at the given path, runs one aggregate query over
 * BATCH and turns the result row into count and summed-amount text; each failing stage returns at
 * once, leaving the totals empty.
 */
#include "client/BatchTotals.h"

#include "db/kvCDBException.h"
#include "db/kvCDatabase.h"
#include "db/kvCRecordset.h"
#include "platform/Money.h"

namespace vendrix {

namespace {

// COUNT and SUM over the whole filtered set give a single aggregate row, so only the current
// record is read.
constexpr const char* kTotalsQuery =
    "SELECT COUNT(*) AS [numRecs], SUM(PurchaseAmount) AS [PurchTot], SUM(GratuityAmount) AS [GratTot], "
    "SUM(CashBackAmount) AS [CashTot] FROM BATCH WHERE (IsOpen = 1) AND (IsHeld = 0) AND (Status <> 'V')";

}  // namespace

BatchTotals ReadBatchTotals(const std::string& database_path) {
    BatchTotals totals;
    kvCDatabase database;
    try {
        database.Open(database_path);
    } catch (const kvCDBException& e) {
        totals.code = 2011;
        totals.error = e.m_strError;
        return totals;
    }

    kvCRecordset set(&database);
    try {
        set.OpenSQL(kTotalsQuery);
    } catch (const kvCDBException& e) {
        totals.code = 5556;
        totals.error = e.m_strError;
        return totals;
    }

    std::string count;
    std::string purchases;
    std::string gratuities;
    std::string cash_back;
    try {
        // The chain stops at the first column that cannot be read, leaving the later strings
        // empty; a false return and a thrown error share code 5558.
        if (!set.GetFieldValue("numRecs", count) || !set.GetFieldValue("PurchTot", purchases) ||
            !set.GetFieldValue("GratTot", gratuities) || !set.GetFieldValue("CashTot", cash_back)) {
            totals.code = 5558;
            totals.error = "No Current Record";
            return totals;
        }
    } catch (const kvCDBException& e) {
        totals.code = 5558;
        totals.error = e.m_strError;
        return totals;
    }

    totals.item_count = count;
    totals.net_total = (Money::FromLooseDecimal(purchases) + Money::FromLooseDecimal(gratuities) +
                        Money::FromLooseDecimal(cash_back))
                           .DecimalText();
    return totals;
}

}  // namespace vendrix
