/*
 * Stores reversal journal entries in REVERSAL_JOURNAL on a connection of its own. Each public call
 * takes the mutex, fails early when the connection is closed, and turns a database error into a
 * log line and a 0 or false result. Write enciphers the whole request with a key input taken from
 * the current time, which is also stored in FreeText so that Load can decipher it. A reversal
 * rewrites its intent's row when that id still exists, and otherwise a new row is inserted. Remove
 * raises a flag read through TakeDeletions, while RemoveIntent and UseSecureDelete serve the batch
 * writer's connection.
 */
#include "batch/ReversalJournalStore.h"

#include <cstdlib>

#include "batch/DatabaseVersioning.h"
#include "crypto/CryptoContext.h"
#include "db/kvCDBException.h"
#include "db/kvCRecordset.h"
#include "log/ServerLog.h"
#include "transaction/JournalRecord.h"

namespace vendrix {
namespace {

// Kind values stored with each row; Load treats only "I" as an intent and everything else as a
// reversal.
constexpr const char* kIntent = "I";
constexpr const char* kReversal = "R";

// Keeps the last four characters and replaces the rest with X: "4111111111111111" becomes
// "XXXXXXXXXXXX1111". Four characters or fewer are stored unchanged.
std::string MaskedAccount(const std::string& account) {
    if (account.size() <= 4) return account;
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

}  // namespace

ReversalJournalStore::ReversalJournalStore(CryptoContext& crypto, ServerLog& log)
    : crypto_(crypto), log_(log) {}

// The destructor closes the connection through Close, taking the mutex.
ReversalJournalStore::~ReversalJournalStore() { Close(); }

ServerLog& ReversalJournalStore::Log() const { return log_; }

void ReversalJournalStore::UseSecureDelete(kvCDatabase& database) {
    database.ExecuteSQL("PRAGMA secure_delete = ON", true);
}

void ReversalJournalStore::RemoveIntent(kvCDatabase& database, std::int64_t id) {
    std::vector<kvVariant> params;
    params.emplace_back(static_cast<std::int64_t>(id));
    // Matching Kind 'I' means a row already rewritten as a reversal under the same id is left in
    // place.
    database.ExecuteSQL("DELETE FROM REVERSAL_JOURNAL WHERE Id = ? AND Kind = 'I'", true, params);
}

bool ReversalJournalStore::Open(const std::string& path) {
    MutexLock lock(mutex_);
    try {
        // WAL and secure delete are set on every open; a failure closes the connection again, so
        // IsOpen stays false and later calls fail early.
        db_.Open(path, 8);
        UseWriteAheadLog(db_);
        UseSecureDelete(db_);
        return true;
    } catch (const kvCDBException& e) {
        db_.Close();
        Log().Log("Reversal Journal Open Error [%s]", e.m_strError.c_str());
        return false;
    }
}

void ReversalJournalStore::Close() {
    MutexLock lock(mutex_);
    db_.Close();
}

std::int64_t ReversalJournalStore::Write(const CRequest& request, const char* kind, const std::string& reason,
                                         std::int64_t id) {
    // The key input is the time in whole seconds as decimal text; an installed clock replaces
    // std::time.
    const std::time_t now = clock_ ? clock_() : std::time(nullptr);
    const std::string freeText = std::to_string(static_cast<long long>(now));
    const std::string cipher = crypto_.EncryptStrong_db3DES(freeText, EncodeJournalRecord(request));
    // An empty cipher text is raised as a database error, so the caller's catch logs it and
    // returns 0.
    if (cipher.empty()) throw kvCDBException("Stored-data encryption failed.");
    // The order of these values follows both the INSERT column list and the UPDATE SET list; the
    // three must change together.
    std::vector<kvVariant> values;
    values.reserve(10);
    values.emplace_back(std::string(kind));
    values.emplace_back(static_cast<std::int64_t>(request.tranCodeId));
    values.emplace_back(static_cast<std::int64_t>(request.reversalAttempt));
    values.emplace_back(reason);
    values.emplace_back(MaskedAccount(request.accountNumber));
    values.emplace_back(request.purchase);
    values.emplace_back(request.clientLabel);
    values.emplace_back(freeText);
    values.emplace_back(cipher);
    if (id != 0) {
        // The id is appended last to fill the WHERE placeholder.
        std::vector<kvVariant> params = values;
        params.emplace_back(static_cast<std::int64_t>(id));
        // The entry keeps its id: its earlier content is overwritten in place, and secure delete
        // clears what the rewrite frees.
        if (db_.ExecuteSQL("UPDATE REVERSAL_JOURNAL SET Kind = ?, TranCodeId = ?, Attempt = ?, Reason = ?, "
                           "Account = ?, PurchaseAmount = ?, ClientAddress = ?, FreeText = ?, eRequest = ? "
                           "WHERE Id = ?",
                           true, params) == 1) {
            return id;
        }
    }
    // Reached for id 0, or when the UPDATE changed no row because that id is gone; the entry then
    // gets a new id from the insert.
    db_.ExecuteSQL("INSERT INTO REVERSAL_JOURNAL (Kind, TranCodeId, Attempt, Reason, Account, PurchaseAmount, "
                   "ClientAddress, FreeText, eRequest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   true, values);
    return db_.GetLastInsertKey();
}

std::int64_t ReversalJournalStore::RecordIntent(const CRequest& sale) {
    MutexLock lock(mutex_);
    try {
        if (!db_.IsOpen()) throw kvCDBException("The reversal journal is not open.");
        // An intent always gets a new row, because id 0 skips the update.
        return Write(sale, kIntent, std::string(), 0);
    } catch (const kvCDBException& e) {
        Log().Log("Reversal Journal Write Error [%s]", e.m_strError.c_str());
        return 0;
    }
}

std::int64_t ReversalJournalStore::RecordReversal(const CRequest& reversal, const std::string& reason) {
    MutexLock lock(mutex_);
    try {
        if (!db_.IsOpen()) throw kvCDBException("The reversal journal is not open.");
        // journalId ties the reversal to its intent's row: journalId 42 with row 42 present
        // rewrites row 42 and returns 42.
        return Write(reversal, kReversal, reason, reversal.journalId);
    } catch (const kvCDBException& e) {
        Log().Log("Reversal Journal Write Error [%s]", e.m_strError.c_str());
        return 0;
    }
}

bool ReversalJournalStore::Remove(std::int64_t id) {
    MutexLock lock(mutex_);
    try {
        if (!db_.IsOpen()) throw kvCDBException("The reversal journal is not open.");
        std::vector<kvVariant> params;
        params.emplace_back(static_cast<std::int64_t>(id));
        db_.ExecuteSQL("DELETE FROM REVERSAL_JOURNAL WHERE Id = ?", true, params);
        // Set whenever the delete ran without error, even when no row had that id.
        deleted_.store(true);
        return true;
    } catch (const kvCDBException& e) {
        Log().Log("Reversal Journal Write Error [%s]", e.m_strError.c_str());
        return false;
    }
}

bool ReversalJournalStore::Load(std::vector<JournalEntry>& entries) {
    MutexLock lock(mutex_);
    // entries is emptied first; an error thrown mid-scan returns false with the entries read
    // before it still in the vector.
    entries.clear();
    try {
        if (!db_.IsOpen()) throw kvCDBException("The reversal journal is not open.");
        kvCRecordset set(&db_);
        if (!set.OpenSQL("SELECT Id, Kind, Reason, FreeText, eRequest FROM REVERSAL_JOURNAL ORDER BY Id")) {
            throw kvCDBException("The reversal journal is not open.");
        }
        for (; !set.IsEOF(); set.MoveNext()) {
            std::string id, kind, reason, freeText, cipher;
            set.GetFieldValue("Id", id);
            set.GetFieldValue("Kind", kind);
            set.GetFieldValue("Reason", reason);
            set.GetFieldValue("FreeText", freeText);
            set.GetFieldValue("eRequest", cipher);
            JournalEntry entry;
            // Id comes back as text; text that cannot be read converts to 0.
            entry.id = std::atoll(id.c_str());
            entry.intent = kind == kIntent;
            entry.reason = reason;
            // The row's own FreeText is the key input, matching what Write stored.
            const std::string clear = crypto_.DecryptStrong_db3DES(freeText, cipher);
            if (clear.empty() || !DecodeJournalRecord(clear, entry.request)) {
                // Kept for an operator: dropping it would lose the reversal for good.
                Log().Log("Reversal Journal Read Error - entry %lld cannot be read", static_cast<long long>(entry.id));
                // The skipped row stays in the table, so every later Load logs it again.
                continue;
            }
            entries.push_back(std::move(entry));
        }
        set.Close();
        return true;
    } catch (const kvCDBException& e) {
        Log().Log("Reversal Journal Read Error [%s]", e.m_strError.c_str());
        return false;
    }
}

}  // namespace vendrix
