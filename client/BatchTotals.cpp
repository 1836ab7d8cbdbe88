#include "client/BatchTotals.h"

#include <cstdio>

#include "db/kvCDBException.h"
#include "db/kvCDatabase.h"
#include "db/kvCRecordset.h"

namespace vendrix {

namespace {

constexpr const char* kTotalsQuery =
    "SELECT COUNT(*) AS [numRecs], SUM(PurchaseAmount) AS [PurchTot], SUM(GratuityAmount) AS [GratTot], "
    "SUM(CashBackAmount) AS [CashTot] FROM BATCH WHERE (IsOpen = 1) AND (IsHeld = 0) AND (Status <> 'V')";

// More digits than this cannot be a batch total; they are ignored rather than overflowing.
constexpr int kMaxWholeDigits = 15;

}  // namespace

std::int64_t AmountTextToCents(const std::string& text) {
    bool negative = false;
    bool in_fraction = false;
    int whole_digits = 0;
    int fraction_digits = 0;
    std::int64_t whole = 0;
    int fraction = 0;
    for (char c : text) {
        if (c == '-') {
            negative = true;
        } else if (c == '.') {
            in_fraction = true;
        } else if (c >= '0' && c <= '9') {
            if (!in_fraction) {
                if (whole_digits < kMaxWholeDigits) whole = whole * 10 + (c - '0');
                ++whole_digits;
            } else if (fraction_digits < 2) {
                fraction = fraction * 10 + (c - '0');
                ++fraction_digits;
            }
        }
    }
    while (fraction_digits < 2) {
        fraction *= 10;
        ++fraction_digits;
    }
    const std::int64_t cents = whole * 100 + fraction;
    return negative ? -cents : cents;
}

std::string CentsToAmountText(std::int64_t cents) {
    const bool negative = cents < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", static_cast<unsigned long long>(magnitude / 100),
                  static_cast<unsigned long long>(magnitude % 100));
    return buf;
}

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
    totals.net_total = CentsToAmountText(AmountTextToCents(purchases) + AmountTextToCents(gratuities) +
                                         AmountTextToCents(cash_back));
    return totals;
}

}  // namespace vendrix
