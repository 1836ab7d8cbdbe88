#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "db/kvCDatabase.h"
#include "platform/ThreadAnnotations.h"
#include "transaction/ReversalJournal.h"

namespace vendrix {

class CryptoContext;
class ServerLog;

// The reversal journal in the batch database: table REVERSAL_JOURNAL, made by the update script
// so that older files gain it at start-up.
//
// Writer authority: the batch file has two writing connections, and each owns a fixed share.
// This store's own connection (opened by Open, used under its lock from any thread) makes every
// journal change except one: the batch writer's "Database Processing" connection removes an
// approved debit sale's intent (RemoveIntent) inside the transaction that writes the sale's
// row, so that the row and the intent's end are one commit. Neither waits for the other while
// holding a transaction: both connections have the busy time-out, and the batch writer calls
// the journal (through the reversal worker) only outside its own transactions.
//
// Every change is committed before the call returns. Both connections delete journal rows with
// secure delete on, so a removed PIN block or track does not linger in free pages. Card data
// travels enciphered with the stored-data cipher, keyed by the entry's FreeText as BATCH rows
// are; the clear columns hold only the masked account, the amount and the lane's label.
class ReversalJournalStore final : public ReversalJournal {
public:
    // `crypto` and `log` are borrowed and must outlive the store.
    ReversalJournalStore(CryptoContext& crypto, ServerLog& log);
    ~ReversalJournalStore() override;
    ReversalJournalStore(const ReversalJournalStore&) = delete;
    ReversalJournalStore& operator=(const ReversalJournalStore&) = delete;

    // Opens the batch database file (made and brought up to date by the batch writer's start).
    // False with the reason logged when it cannot be opened.
    bool Open(const std::string& path) EXCLUDES(mutex_);
    void Close() EXCLUDES(mutex_);
    // Time of day for the key input of new entries; empty: std::time. Before Open.
    void SetClock(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

    std::int64_t RecordIntent(const CRequest& sale) override EXCLUDES(mutex_);
    std::int64_t RecordReversal(const CRequest& reversal, const std::string& reason) override EXCLUDES(mutex_);
    bool Remove(std::int64_t id) override EXCLUDES(mutex_);
    bool Load(std::vector<JournalEntry>& entries) override EXCLUDES(mutex_);

    // Whether Remove has deleted rows since the last call (any thread). The batch writer then
    // checkpoints the write-ahead log, whose old page images would still hold them.
    bool TakeDeletions() { return deleted_.exchange(false); }

    // Removes intent `id` on `database` (the batch writer's connection), inside whatever
    // transaction it has open. Throws kvCDBException.
    static void RemoveIntent(kvCDatabase& database, std::int64_t id);
    // Turns secure delete on for `database`. Throws kvCDBException.
    static void UseSecureDelete(kvCDatabase& database);

private:
    std::int64_t Write(const CRequest& request, const char* kind, const std::string& reason, std::int64_t id)
        REQUIRES(mutex_);
    ServerLog& Log() const;

    CryptoContext& crypto_;
    ServerLog& log_;
    std::function<std::time_t()> clock_;
    Mutex mutex_;
    kvCDatabase db_ GUARDED_BY(mutex_);
    std::atomic<bool> deleted_{false};
};

}  // namespace vendrix
