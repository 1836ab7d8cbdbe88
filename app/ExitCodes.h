#pragma once

namespace vendrix {

// Exit statuses of the vendrix commands, one per kind of failure, so that a service manager
// (and a script) can tell a fault a person must mend from one that a restart may cure. The
// packaged unit lists the ones a restart cannot cure in RestartPreventExitStatus=; the README
// has the table.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;               // anything not listed below
inline constexpr int kExitUsage = 2;                 // bad command line
inline constexpr int kExitNotConfigured = 3;         // a required file is missing: secrets, parameters
inline constexpr int kExitBadConfiguration = 4;      // a file is there but wrong: vendrix.conf, record, secrets, key, CA
inline constexpr int kExitNoPermission = 5;          // run by a user other than the data directory's owner
inline constexpr int kExitLockHeld = 6;              // another server holds the instance lock
inline constexpr int kExitCriticalStop = 7;          // a critical stop record is present
inline constexpr int kExitIncompatibleDatabase = 8;  // the batch database is not one this program can use
inline constexpr int kExitCopyRefused = 9;           // restore: the copy is damaged, not ours, or older than the batch

}  // namespace vendrix
