/*
 * Decides whether a command that changes the batch database may go ahead. It loads vendrix.conf,
 * then takes the instance lock into the caller's guard unless the lock directory is missing. Each
 * outcome maps to an exit status.
 */
#include "app/StoppedServer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/ExitCodes.h"
#include "config/PlatformConfig.h"

namespace vendrix {

int HoldStoppedServer(const char* command, InstanceGuard& guard) {
    PlatformConfig config;
    std::string error;
    if (!LoadPlatformConfig("vendrix.conf", config, error)) {
        std::fprintf(stderr, "%s: %s\n", command, error.c_str());
        return kExitBadConfiguration;
    }
    struct stat lockDir {};
    // Only ENOENT counts as absent. Any other stat failure still goes through Acquire. When the
    // directory is absent, the guard is left holding nothing.
    const bool noLockDirectory = ::stat(config.lock_dir.c_str(), &lockDir) != 0 && errno == ENOENT;
    const InstanceGuard::Result held =
        noLockDirectory ? InstanceGuard::Result::Acquired : guard.Acquire(config.lock_dir, false);
    if (held == InstanceGuard::Result::Error) {
        std::fprintf(stderr, "%s: %s\n", command, guard.ErrorText().c_str());
        return kExitFailure;
    }
    // Any result other than Acquired or Error is taken to mean that another process holds the
    // lock.
    if (held != InstanceGuard::Result::Acquired) {
        std::fprintf(stderr, "%s: the server is running (instance lock in %s); stop it first\n", command,
                     config.lock_dir.c_str());
        return kExitLockHeld;
    }
    return kExitOk;
}

}  // namespace vendrix
