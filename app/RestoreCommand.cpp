/*
 * Runs `vendrix restore`: it checks its single argument, requires the data directory's owner, and
 * holds a stopped server through the instance guard. It then creates the database directory and
 * asks RestoreBatchDatabase to put the copy in place of the current batch file. The result kind is
 * mapped to an exit status. On success it also reports rows of the replaced file that the copy
 * lacks, and any CriticalStopRecord file that still blocks the server.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/Commands.h"
#include "app/DataDirectory.h"
#include "app/ExitCodes.h"
#include "app/InstanceGuard.h"
#include "app/StoppedServer.h"
#include "batch/DatabaseBackup.h"
#include "batch/DatabaseVersioning.h"
#include "batch/VersionInfo.h"
#include "config/CriticalStopRecord.h"

namespace vendrix {

namespace {

void PrintRestoreUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix restore FILE\n"
        "Puts a copy made by 'vendrix backup' back as the batch database of the working directory\n"
        "(the data directory). The server must be stopped. The copy is refused when it is damaged,\n"
        "when its batch is older than the current one, or when it holds open what the current file\n"
        "has already closed: those items would be settled a second time. The replaced file is kept\n"
        "beside it with the suffix .before-restore; CriticalInfo.Dat is left as it is.\n",
        out);
}

// Refusals caused by the copy itself share kExitCopyRefused; an incompatible copy has its own
// status; CurrentUnusable and Failed fall through to kExitFailure.
int StatusOf(RestoreResult::Kind kind) {
    switch (kind) {
        case RestoreResult::Kind::Restored:
            return kExitOk;
        case RestoreResult::Kind::CopyUnusable:
        case RestoreResult::Kind::CopyOlder:
            return kExitCopyRefused;
        case RestoreResult::Kind::CopyIncompatible:
            return kExitIncompatibleDatabase;
        case RestoreResult::Kind::CurrentUnusable:
        case RestoreResult::Kind::Failed:
            break;
    }
    return kExitFailure;
}

}  // namespace

int RunRestoreCommand(int argc, char** argv) {
    // Help is recognised only as the first word.
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        PrintRestoreUsage(stdout);
        return kExitOk;
    }
    // Exactly one non-empty word is accepted, and a leading '-' is refused, so a copy named "-old"
    // must be given as "./-old".
    if (argc != 1 || argv[0][0] == '\0' || argv[0][0] == '-') {
        std::fprintf(stderr, "vendrix restore: name the copy to put back (see vendrix restore --help)\n");
        return kExitUsage;
    }
    const std::string copy = argv[0];
    std::string error;
    if (!DataDirectory::CheckOwner("vendrix restore " + copy, error)) {
        std::fprintf(stderr, "vendrix restore: %s\n", error.c_str());
        return kExitNoPermission;
    }
    // Held until the copy is in place: no server may open the file meanwhile; the write-ahead
    // log check below still refuses a file a process has open.
    InstanceGuard guard;
    if (const int status = HoldStoppedServer("vendrix restore", guard); status != kExitOk) return status;
    // EEXIST is accepted, so an existing directory is kept as it is; mode 0700 applies only when
    // the directory is created here.
    if (::mkdir(kDatabaseDirectory, 0700) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "vendrix restore: cannot create %s: %s\n", kDatabaseDirectory, std::strerror(errno));
        return kExitFailure;
    }
    const std::string target = std::string(kDatabaseDirectory) + "/" +
                               DatabaseFileName(kDatabaseLabel, kFileVersion, kDatabaseAddLetter);
    const RestoreResult result = RestoreBatchDatabase(copy, target);
    if (result.kind != RestoreResult::Kind::Restored) {
        std::fprintf(stderr, "vendrix restore: refused: %s\n", result.text.c_str());
        return StatusOf(result.kind);
    }
    std::printf("vendrix restore: %s put back from %s (%s)\n", target.c_str(), copy.c_str(), result.text.c_str());
    // Lost rows are only reported; the restore still exits with kExitOk.
    if (result.lostRows > 0) {
        std::printf("vendrix restore: %lld rows of the replaced file are not in the copy; it is kept as %s.before-restore\n",
                    static_cast<long long>(result.lostRows), target.c_str());
    }
    struct stat st {};
    // Only the file's existence is checked; the restore leaves it untouched.
    if (::stat(CriticalStopRecord::kDefaultFile, &st) == 0) {
        std::printf("vendrix restore: %s is still present and keeps the server from starting until removed\n",
                    CriticalStopRecord::kDefaultFile);
    }
    return kExitOk;
}

}  // namespace vendrix
