/*
 * Implements `vendrix check`, a read-only survey of the data directory. RunCheckCommand loads
 * vendrix.conf and then runs every checker in a fixed order. Each checker appends Problem entries
 * (exit status plus one-line text) to a shared vector instead of stopping, so all faults are
 * printed. The exit status is that of the first problem, so a configuration fault outranks one in
 * the parameters, secrets, key, CA file, database or critical stop record. A missing key or
 * database file is not a problem.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Commands.h"
#include "app/DataDirectory.h"
#include "app/ExitCodes.h"
#include "batch/DatabaseVersioning.h"
#include "batch/VersionInfo.h"
#include "config/ArchiveString.h"
#include "config/CriticalStopRecord.h"
#include "config/ParameterFile.h"
#include "config/ParameterStore.h"
#include "config/PlatformConfig.h"
#include "crypto/KeyContainer.h"
#include "crypto/Secrets.h"
#include "host/SecurityProvider.h"

namespace vendrix {

namespace {

constexpr const char* kConfigFile = "vendrix.conf";
constexpr const char* kKeyFile = "vendrix.key";
constexpr const char* kDatabaseDirectory = "CORVANE_DB";

void PrintCheckUsage(std::FILE* out) {
    std::fputs(
        "usage: vendrix check\n"
        "Reads what the server needs from the working directory (its data directory) without\n"
        "changing anything: vendrix.conf, the merchant parameters, the secrets, the key, the CA\n"
        "file, the batch database and the critical stop record. Prints each problem with its file\n"
        "on standard error; exits 0 when there is none, otherwise with the status of the first\n"
        "(see the exit codes in the README).\n",
        out);
}

struct Problem {
    int status;
    std::string text;
};

bool Exists(const std::string& path) {
    struct stat st {};
    // Any stat failure other than ENOENT, such as EACCES on a parent directory, counts as present.
    // The caller then goes on and reports why the file cannot be used.
    return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void CheckParameters(std::vector<Problem>& problems) {
    const ParameterFile file(DataDirectory::kParameterFile);
    std::string record, error;
    bool exists = false;
    // A read failure is a bad configuration; a record that is simply absent is the not-configured
    // case handled next.
    if (!file.ReadRecord(record, exists, error)) {
        problems.push_back({kExitBadConfiguration, file.Path() + ": " + error});
        return;
    }
    if (!exists) {
        problems.push_back({kExitNotConfigured, file.Path() + ": missing; store the merchant parameters (vendrix params set)"});
        return;
    }
    ParameterStore store;
    if (!store.Parse(record)) {
        problems.push_back({kExitBadConfiguration, file.Path() + ": the record does not parse"});
    } else if (store.Equals(ParameterStore::Defaults())) {
        problems.push_back({kExitNotConfigured, file.Path() + ": holds only the defaults (vendrix params set)"});
    }
}

void CheckSecrets(std::vector<Problem>& problems) {
    Secrets secrets;
    std::string error;
    if (LoadSecrets(DataDirectory::kSecretsFile, secrets, error)) return;
    // The file is looked for only after loading fails. This tells a missing file (not configured)
    // from a present but unusable one, whose loader error is passed on as is.
    const bool missing = !Exists(DataDirectory::kSecretsFile);
    problems.push_back({missing ? kExitNotConfigured : kExitBadConfiguration,
                        missing ? std::string(DataDirectory::kSecretsFile) + ": missing (vendrix init)" : error});
}

// The key is made at the first start when it is missing; one that is there must be private.
void CheckKey(std::vector<Problem>& problems) {
    if (!Exists(kKeyFile)) return;
    std::string error;
    // The mode is checked before the file is opened, so a bad mode is reported even when the key
    // could be read.
    if (!KeyContainer::CheckFileMode(kKeyFile, error)) {
        problems.push_back({kExitBadConfiguration, error});
        return;
    }
    std::ifstream in(kKeyFile);
    if (!in) problems.push_back({kExitBadConfiguration, std::string(kKeyFile) + ": cannot be read"});
}

void CheckCaFile(const PlatformConfig& config, std::vector<Problem>& problems) {
    if (config.ca_file.empty()) return;
    SecurityProvider provider;
    if (!provider.Start(config.ca_file)) {
        problems.push_back({kExitBadConfiguration, config.ca_file + " (ca_file): " + provider.LastErrorText()});
    }
    // Release runs whether Start succeeded or not.
    provider.Release();
}

// Opened read-only and immutable: nothing (no lock, no journal file) is written next to it.
void CheckDatabase(std::vector<Problem>& problems) {
    const std::string path =
        std::string(kDatabaseDirectory) + "/" + DatabaseFileName(kDatabaseLabel, kFileVersion, kDatabaseAddLetter);
    if (!Exists(path)) return;  // made at the first start
    // Both read and write access are demanded; if either is missing, strerror's text is reported
    // for the path.
    if (::access(path.c_str(), R_OK | W_OK) != 0) {
        problems.push_back({kExitBadConfiguration, path + ": " + std::strerror(errno)});
        return;
    }
    sqlite3* db = nullptr;
    const std::string uri = "file:" + path + "?immutable=1";
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::string release;
    bool read = false;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT Release FROM VERSION WHERE Name = 'DB_STAMP'", -1, &statement, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(statement);
            // SQLITE_DONE means the query ran but found no DB_STAMP row. That leaves release
            // empty, which lands in the incompatible branch rather than the open-failure one.
            read = rc == SQLITE_ROW || rc == SQLITE_DONE;
            if (rc == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                if (text) release = reinterpret_cast<const char*>(text);
            }
        }
        sqlite3_finalize(statement);
    }
    if (!read) {
        problems.push_back({kExitBadConfiguration, path + ": " + (db ? sqlite3_errmsg(db) : "cannot be opened")});
    } else if (release.empty() || StampHundredths(release) < 200) {
        problems.push_back({kExitIncompatibleDatabase, path + ": not compatible with this version of the server"});
    }
    sqlite3_close(db);
}

void CheckCriticalStop(std::vector<Problem>& problems) {
    const char* path = CriticalStopRecord::kDefaultFile;
    if (!Exists(path)) return;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    std::string reason;
    // A stream failure, or a record ReadArchiveString cannot decode, still yields a problem with a
    // stock reason.
    if (!in || !ReadArchiveString(data.str(), reason)) reason = "present but unreadable";
    // Line breaks in the stored reason become spaces, so the problem prints as one line.
    for (char& c : reason) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    problems.push_back({kExitCriticalStop, std::string(path) + ": critical stop: " + reason +
                                               " (remove the file once the cause is mended)"});
}

}  // namespace

int RunCheckCommand(int argc, char** argv) {
    if (argc >= 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
        PrintCheckUsage(stdout);
        return kExitOk;
    }
    // The command takes no words besides --help or -h.
    if (argc >= 1) {
        std::fprintf(stderr, "vendrix check: unexpected argument '%s' (see vendrix check --help)\n", argv[0]);
        return kExitUsage;
    }
    std::vector<Problem> problems;
    PlatformConfig config;
    std::string error;
    // A config that fails to load is recorded, but the checks go on; CheckCaFile then sees the
    // PlatformConfig as LoadPlatformConfig left it.
    if (!LoadPlatformConfig(kConfigFile, config, error)) problems.push_back({kExitBadConfiguration, error});
    CheckParameters(problems);
    CheckSecrets(problems);
    CheckKey(problems);
    CheckCaFile(config, problems);
    CheckDatabase(problems);
    CheckCriticalStop(problems);

    for (const Problem& p : problems) std::fprintf(stderr, "vendrix check: %s\n", p.text.c_str());
    if (!problems.empty()) return problems.front().status;
    std::printf("vendrix check: %s is ready\n", DataDirectory::Path().c_str());
    return kExitOk;
}

}  // namespace vendrix
