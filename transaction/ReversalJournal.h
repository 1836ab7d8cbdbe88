#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "transaction/CRequest.h"

namespace vendrix {

// One journaled entry as read back at start-up.
struct JournalEntry {
    std::int64_t id = 0;
    bool intent = false;  // a debit sale that was about to be, or was, sent; not yet a reversal
    std::string reason;   // why the reversal was queued (empty for an intent)
    CRequest request;     // the sale (intent) or the reversal, with what its host message needs
};

// The durable record of money that may be owed back: every reversal from the moment it is
// queued until the host answered it or its last attempt failed, and every debit sale from just
// before it is sent until its outcome is known. It lets a restart finish what a stop, a crash
// or a power cut interrupted.
//
// Every call returns only once its change is committed. A call made while the calling thread
// holds a transaction on another connection to the same file could wait on itself: the batch
// writer therefore queues reversals only outside its own transactions, and removes a recorded
// sale's intent on its own connection inside the transaction that writes the row.
//
// Any thread may call; implementations serialise the calls themselves.
class ReversalJournal {
public:
    virtual ~ReversalJournal() = default;

    // Journals a debit sale about to go to the host. Its entry id, or 0 when it could not be
    // written (the sale must then not be sent).
    virtual std::int64_t RecordIntent(const CRequest& sale) = 0;
    // Journals a reversal about to be queued. When `reversal.journalId` names an entry (the
    // intent of the sale being reversed, or the reversal's own earlier attempt) that entry
    // becomes this reversal; otherwise a new entry is made. The entry id, or 0 on failure.
    virtual std::int64_t RecordReversal(const CRequest& reversal, const std::string& reason) = 0;
    // Removes an entry for good (secure delete: nothing of it stays in the file's free pages).
    virtual bool Remove(std::int64_t id) = 0;
    // Every entry, oldest first. False when the journal cannot be read.
    virtual bool Load(std::vector<JournalEntry>& entries) = 0;
};

}  // namespace vendrix
