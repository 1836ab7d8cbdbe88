#pragma once
#include <cstdint>
#include <string>

#include "db/kvCDatabase.h"

namespace vendrix {

// The durable trace of a settlement in progress: table SETTLEMENT (made by the update script, so
// older files gain it at start-up), one row per BATCH row the close will close, with the batch
// number and whether the host has accepted the trailer.
//
// The batch close writes it before the upload, marks it accepted as soon as the host has
// accepted the trailer (before anything else is said to the host) and removes it in the same
// transaction that closes the rows. Nothing else writes it: a sale never reads it; a void,
// capture or adjust reads it to leave alone a row the host may already hold. A record left by
// a stop tells the next start what the host holds.
//
// Every operation works on the batch writer's connection, on the database thread, and throws
// kvCDBException on failure. Start and MarkAccepted commit before returning (call them outside
// a transaction); Clear belongs inside the close's transaction.
class SettlementRecord {
public:
    // Started: uploading, the trailer not yet sent (or refused): uploading again is safe.
    // TrailerSent: the trailer went out and its answer never came back: the host may hold the
    // batch, and only the processor can say whether it does; it is never uploaded again unasked.
    // Accepted: the host accepted the trailer: the rows are closed without a second upload.
    enum class State { None, Started, TrailerSent, Accepted };

    struct Pending {
        State state = State::None;
        int batchNumber = 0;
        int rows = 0;
    };

    // The rows of the recorded settlement, as a BATCH filter term.
    static constexpr const char* kRowsFilter = "Id IN (SELECT Id FROM SETTLEMENT)";

    // Replaces any earlier record with the open, not held rows (voided ones included) under
    // `batchNumber`, not yet accepted.
    static void Start(kvCDatabase& database, int batchNumber);
    // The host has accepted the trailer. Throws as well when there is no record to mark.
    static void MarkAccepted(kvCDatabase& database);
    // The trailer is about to go out (committed before it is sent), or the host refused it and
    // the record is back to Started. Throw as well when there is no record to mark.
    static void MarkTrailerSent(kvCDatabase& database);
    static void MarkStarted(kvCDatabase& database);
    static Pending Read(kvCDatabase& database);
    // True when the row `batchId` went up in a settlement whose trailer was sent (accepted or
    // unconfirmed): the host may hold it as it was, so it must not be changed locally.
    static bool HostMayHold(kvCDatabase& database, std::int32_t batchId);
    // Removes the record, inside the caller's transaction.
    static void Clear(kvCDatabase& database);
};

}  // namespace vendrix
