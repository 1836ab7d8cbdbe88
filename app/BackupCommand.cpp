/*
 * Implements `vendrix backup FILE`. It checks the one argument and refuses a target whose parent
 * is the database directory. It then requires the batch database file to exist before
 * BackupBatchDatabase copies it. The copy fills a BatchFileState whose batch number and open item
 * count make the success line. Each refusal returns its own exit status: usage, not configured, or
 * failure.
 */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/Commands.h"
#include "app/ExitCodes.h"
#include "batch/DatabaseBackup.h"
#include "batch/DatabaseVersioning.h"
#include "batch/VersionInfo.h"

namespace vendrix {

namespace {

namespace fs = std::filesystem;

void PrintBackupUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix backup FILE\n"
        "Copies the batch database of the working directory (the data directory) into FILE as one\n"
        "consistent snapshot, whether the server runs or not. FILE is written under a temporary\n"
        "name with mode 0600, checked, and then renamed (an existing FILE is replaced). It must\n"
        "lie outside the database directory. Put a copy back with 'vendrix restore FILE'.\n",
        out);
}

// A copy inside the database directory could be taken for a batch file (or be one).
bool InsideDatabaseDirectory(const std::string& file) {
    std::error_code ec;
    // Both sides go through weakly_canonical, so symbolic links and ".." in existing parts resolve
    // alike. Any error counts as not inside, and the backup goes on.
    const fs::path directory = fs::weakly_canonical(fs::path(kDatabaseDirectory), ec);
    if (ec) return false;
    const fs::path parent = fs::weakly_canonical(fs::absolute(fs::path(file), ec).parent_path(), ec);
    // Only the immediate parent is compared. With a database directory db, both "db/copy" and
    // "./db/../db/copy" are refused.
    return !ec && parent == directory;
}

}  // namespace

int RunBackupCommand(int argc, char** argv) {
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        PrintBackupUsage(stdout);
        return kExitOk;
    }
    // A name starting with '-' is taken as a mistyped option, so such a file must be given as
    // "./-name".
    if (argc != 1 || argv[0][0] == '\0' || argv[0][0] == '-') {
        std::fprintf(stderr, "vendrix backup: name one file to write (see vendrix backup --help)\n");
        return kExitUsage;
    }
    const std::string file = argv[0];
    if (InsideDatabaseDirectory(file)) {
        std::fprintf(stderr, "vendrix backup: %s lies in the database directory; write the copy elsewhere\n",
                     file.c_str());
        return kExitUsage;
    }
    const std::string source = std::string(kDatabaseDirectory) + "/" +
                               DatabaseFileName(kDatabaseLabel, kFileVersion, kDatabaseAddLetter);
    std::error_code ec;
    if (!fs::exists(source, ec)) {
        std::fprintf(stderr, "vendrix backup: no batch database here (%s)\n", source.c_str());
        return kExitNotConfigured;
    }
    BatchFileState state;
    std::string error;
    if (!BackupBatchDatabase(source, file, state, error)) {
        std::fprintf(stderr, "vendrix backup: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("vendrix backup: batch %03d with %lld open items copied to %s\n", state.batchNumber,
                static_cast<long long>(state.openRows), file.c_str());
    return kExitOk;
}

}  // namespace vendrix
