/*
 * Implements the settlement sub-command. "show" prints the pending settlement from the batch
 * database. "accepted" or "resend" move a TrailerSent settlement to Accepted or back to Started.
 * Before either change, the data-directory owner is checked and the server is held stopped through
 * an InstanceGuard, and only then is the database opened.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/Commands.h"
#include "app/DataDirectory.h"
#include "app/ExitCodes.h"
#include "app/InstanceGuard.h"
#include "app/StoppedServer.h"
#include "batch/DatabaseVersioning.h"
#include "batch/SettlementRecord.h"
#include "batch/VersionInfo.h"
#include "db/kvCDBException.h"
#include "db/kvCDatabase.h"

namespace vendrix {

namespace {

constexpr const char* kCommand = "vendrix settlement";

void PrintSettlementUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix settlement [show]     the batch settlement left in progress, if any\n"
        "       vendrix settlement accepted   the processor says the unconfirmed batch was settled:\n"
        "                                     the next start closes it without a second upload\n"
        "       vendrix settlement resend     the processor says it was not: the next Batch Close\n"
        "                                     uploads it again under the same batch number\n"
        "A settlement is unconfirmed when the host's answer to its trailer was lost; until this\n"
        "command says what the processor holds, every Batch Close is refused. The server must be\n"
        "stopped for accepted and resend.\n",
        out);
}

// Gives the text printed after the batch number and record count.
const char* StateText(SettlementRecord::State state) {
    switch (state) {
        case SettlementRecord::State::None: return "none";
        case SettlementRecord::State::Started: return "started, not accepted: the next Batch Close uploads it again";
        case SettlementRecord::State::TrailerSent:
            return "UNCONFIRMED: the host's answer to the trailer was lost; ask the processor";
        case SettlementRecord::State::Accepted: return "accepted: the next start closes it";
    }
    return "?";
}

}  // namespace

int RunSettlementCommand(int argc, char** argv) {
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        PrintSettlementUsage(stdout);
        return kExitOk;
    }
    // With no word the command shows; a second word, as in "accepted now", makes argc 2 and is
    // refused.
    const std::string what = argc == 0 ? "show" : argv[0];
    if (argc > 1 || (what != "show" && what != "accepted" && what != "resend")) {
        std::fprintf(stderr, "%s: say show, accepted or resend (see %s --help)\n", kCommand, kCommand);
        return kExitUsage;
    }
    const bool change = what != "show";
    std::string error;
    // Only changes need the owner check, so anyone may run show.
    if (change && !DataDirectory::CheckOwner(std::string(kCommand) + " " + what, error)) {
        std::fprintf(stderr, "%s: %s\n", kCommand, error.c_str());
        return kExitNoPermission;
    }
    // The guard is declared outside the if so that it stays held until the function returns,
    // covering the database write.
    InstanceGuard guard;
    if (change) {
        if (const int status = HoldStoppedServer(kCommand, guard); status != kExitOk) return status;
    }
    const std::string path = std::string(kDatabaseDirectory) + "/" +
                             DatabaseFileName(kDatabaseLabel, kFileVersion, kDatabaseAddLetter);
    struct stat st {};
    // Only checks that the file exists; a missing database gives kExitNotConfigured rather than an
    // open error.
    if (::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s: no batch database here (%s)\n", kCommand, path.c_str());
        return kExitNotConfigured;
    }
    kvCDatabase db;
    try {
        db.Open(path, 8);
        SettlementRecord::Pending pending = SettlementRecord::Read(db);
        if (pending.state == SettlementRecord::State::None) {
            std::printf("No batch settlement in progress.\n");
            // With no settlement, show still succeeds, but accepted or resend fail because there
            // is nothing to change.
            return change ? kExitFailure : kExitOk;
        }
        // %03d pads the number, so batch 7 prints as "007".
        std::printf("Batch %03d, %d records: %s\n", pending.batchNumber, pending.rows, StateText(pending.state));
        if (!change) return kExitOk;
        // Only TrailerSent may be changed; Started or Accepted are left as they are and the
        // command fails.
        if (pending.state != SettlementRecord::State::TrailerSent) {
            std::fprintf(stderr, "%s: the settlement is not unconfirmed; nothing changed\n", kCommand);
            return kExitFailure;
        }
        if (what == "accepted") {
            SettlementRecord::MarkAccepted(db);
            std::printf("Recorded as settled: the next start closes batch %03d without uploading it.\n",
                        pending.batchNumber);
        } else {
            SettlementRecord::MarkStarted(db);
            std::printf("Recorded as not settled: the next Batch Close uploads batch %03d again.\n",
                        pending.batchNumber);
        }
    } catch (const kvCDBException& e) {
        std::fprintf(stderr, "%s: %s: %s\n", kCommand, path.c_str(), e.m_strError.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace vendrix
