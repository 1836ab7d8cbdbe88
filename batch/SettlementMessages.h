#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrix {

// The card-host records of a batch settlement (header, detail messages, trailer) and the checks
// of the host's answers. Pure functions: no I/O, no logging, nothing throws out of them.
//
// FS (0x1C) separates fields; GS (0x1D) appears inside the AMEX addendum.

// One BATCH row as the settlement reads it, its card data already deciphered.
struct SettleRow {
    std::string cardType;       // "VISA", "M/C", "AMEX", "DCVR", "Debit", ...
    std::string accountSource;  // "M" swiped, anything else keyed
    std::string settleData;     // the indicator string kept with the row
    std::string eAccount;       // as stored: only tells whether the row holds a token ("TK:...")
    std::string account;        // deciphered eAccount (unused for a token)
    std::string expiry;         // deciphered eExpiration: MMYY (credit) or YYMM from the track (debit)
    std::string netDate;        // MMDD...
    std::string authAmount;     // money texts ("12.34", "-4.00", "" for none)
    std::string purchaseAmount;
    std::string gratuityAmount;
    std::string cashBackAmount;
    std::string operatorId;
    std::string invoiceNo;
    std::string authCode;
    std::string ps2000Data;  // acquirer reference data
    std::string reference;

    // The deciphered card data is wiped (OPENSSL_cleanse) when a row goes, so a closed batch
    // leaves no clear account in freed memory.
    ~SettleRow();
};

// One detail record and what it adds to the batch: the signed sum of its amounts (a return
// counts negative); the record itself carries the absolute value in field 3.
struct SettleDetail {
    std::string text;
    std::int64_t signedCents = 0;
};

// "E." merchant terminal FS "@@@@" FS "98".
std::string SettleHeader(const std::string& merchantId, const std::string& terminalId);

// The record of one row: presence map FS, transaction code FS, then each field value + FS.
// `recordNumber` counts the records of this settlement from 1; `restaurant` is MERCHANT
// CATEGORY "1".
SettleDetail SettleDetailRecord(const SettleRow& row, int recordNumber, bool restaurant);

// "B.95" FS followed by the records (one or two) as built above.
std::string SettleDetailMessage(const std::vector<std::string>& records);

// "B.99" FS "@@A`" FS "99" FS count (3 digits, last 3 kept) FS |net| (8 digits, last 8 kept).
std::string SettleTrailer(int recordCount, std::int64_t netCents);

// The "S0SP" addendum of a token "TK:a|b" (the "TK:" prefix optional).
std::string TokenAddendum(const std::string& token);

// The host accepted the message: its answer starts "0" FS "OK".
bool IsSettleAccepted(const std::string& answer);
// The text shown for a refusal: the answer from its first FS on, leading FS removed, every
// control character replaced by a space.
std::string SettleRefusalText(const std::string& answer);
// The control number of an accepted trailer: the answer from its third character on, control
// characters replaced by spaces, trimmed on both sides.
std::string SettleControlNumber(const std::string& answer);

}  // namespace vendrix
